// Callbacks that the flash library calls while a lane's operation runs, and
// the byte-count text they use. Each writes the status text and progress of
// its own lane's slot, which the page timer shows.
//
// Threads: every callback runs on the thread of the lane whose library call
// is in progress and writes only that lane's slot; no lock is taken beyond
// the text field's own. The lane comes from the argument the record put next
// to the callback (the last one, except OnChecksumInit: the first, and
// OnSlaChallenge: the top 8 bits of its user argument).
//
// Results: 0, except OnSlaChallenge and SlaChallengeEnd, which return the
// SLA library's result. A lane index outside 0..7 touches nothing and gives
// kCallbackRefused, so that the library abandons an operation whose record is
// broken instead of reporting into another lane's row; so does a challenge
// when no SLA library is installed.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {

constexpr int kCallbackRefused = -1;

// "%dGB" / "%.2fGB", "%dMB" / "%.2fMB", "%dkB" / "%.2fkB" or "%dB". The
// fractional forms compute in single precision, as the row has always shown.
std::string FormatByteSize(uint32_t count);

// ConnectArg. userArg = (lane << 24) + customer code + 0x10000; SlaEntry1
// gets the low 24 bits. Sets the lane's step to 4. Returns SlaEntry1's
// result unchanged; kCallbackRefused when no SLA library is installed.
int OnSlaChallenge(uint32_t userArg, const uint8_t* challenge, uint32_t challengeLen,
                   uint8_t** answer, uint32_t* answerLen);
// ConnectArg's companion: hands the answer back to SlaEntry2 for release.
int SlaChallengeEnd(uint32_t userArg, uint8_t* answer);
int OnDaDownloadInit(uint32_t n);
int OnDaDownloadProgress(uint8_t percent, uint32_t sentBytes, uint32_t totalBytes, uint32_t n);
int OnBromStage(uint32_t a1, uint32_t a2, uint32_t n);
int OnPreProcess(uint32_t n);

// Readback record.
int OnReadbackInit(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t n);
int OnReadbackProgress(uint8_t percent, uint32_t a2, uint32_t a3, uint32_t n);

// FormatArg.
int OnFormatInit(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t n);
int OnFormatProgress(uint8_t percent, uint32_t n);

// DownloadArg.
int OnFlashDownloadInit(uint32_t n);
int OnFlashDownloadProgress(uint8_t percent, uint32_t sentBytes, uint32_t totalBytes, uint32_t n);
int OnBootloaderDownloadInit(uint32_t n);
int OnBootloaderDownloadProgress(uint8_t percent, uint32_t sentBytes, uint32_t totalBytes,
                                 uint32_t n);
int OnChecksumInit(uint32_t n, const char* regionName);
int OnChecksumProgress(uint8_t percent, uint32_t doneBytes, uint32_t totalBytes, uint32_t n);
int OnPostProcess(uint32_t n);

}  // namespace pelmo
