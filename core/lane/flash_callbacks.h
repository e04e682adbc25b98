// Callbacks that the flash library calls while a lane's operation runs, and
// the byte-count text they use. Each writes the status text and progress of
// its own lane's slot, which the page timer shows.
//
// Threads: every callback runs on the thread of the lane whose library call
// is in progress and writes only that lane's slot; no lock is taken beyond
// the text field's own. The lane is the record's context: the lane's
// LaneContext, which the lane puts into every record it hands the library
// (BuildLaneRecords and the readback and format records).
//
// Results: 0, except OnSlaChallenge and SlaChallengeEnd, which return the
// SLA library's result. A record without a context, or with one whose lane
// has no slot, touches nothing and gives kCallbackRefused, so that the
// library abandons an operation whose record is broken instead of reporting
// into another lane's row; so does a challenge when no SLA library is
// installed.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {

constexpr int kCallbackRefused = -1;

// "%dGB" / "%.2fGB", "%dMB" / "%.2fMB", "%dkB" / "%.2fkB" or "%dB". The
// fractional forms compute in single precision, as the row has always shown.
std::string FormatByteSize(uint32_t count);

// ConnectArg. Passes the lane's nSlaCustomer to SlaEntry1 and sets the
// lane's step to 4. Returns SlaEntry1's result unchanged; kCallbackRefused
// when no SLA library is installed.
int OnSlaChallenge(void* context, const uint8_t* challenge, uint32_t challengeLen, uint8_t** answer,
                   uint32_t* answerLen);
// ConnectArg's companion: hands the answer back to SlaEntry2 for release,
// with the same customer code.
int SlaChallengeEnd(void* context, uint8_t* answer);
int OnDaDownloadInit(void* context);
int OnDaDownloadProgress(void* context, uint8_t percent, uint32_t sentBytes, uint32_t totalBytes);
int OnBromStage(void* context, uint32_t a1, uint32_t a2);
int OnPreProcess(void* context);

// Readback record.
int OnReadbackInit(void* context, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
int OnReadbackProgress(void* context, uint8_t percent, uint32_t a2, uint32_t a3);

// FormatArg.
int OnFormatInit(void* context, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
int OnFormatProgress(void* context, uint8_t percent);

// DownloadArg.
int OnFlashDownloadInit(void* context);
int OnFlashDownloadProgress(void* context, uint8_t percent, uint32_t sentBytes,
                            uint32_t totalBytes);
int OnBootloaderDownloadInit(void* context);
int OnBootloaderDownloadProgress(void* context, uint8_t percent, uint32_t sentBytes,
                                 uint32_t totalBytes);
int OnChecksumInit(void* context, const char* regionName);
int OnChecksumProgress(void* context, uint8_t percent, uint32_t doneBytes, uint32_t totalBytes);
int OnPostProcess(void* context);

}  // namespace pelmo
