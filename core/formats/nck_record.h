// The NCK record of a successful upgrade, the daily record files and their
// hand-over to the upload program.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace pelmo {

struct LaneContext;

// Set once the 16:00:00 upload has been started in this run.
extern std::atomic<bool> g_bNckDailyDone;
// Set by the page timer just before its upload, cleared by the upload.
extern std::atomic<bool> g_bNckUploadFromTimer;

// The output folder: the tool's folder followed by "/../output".
std::string NckOutputFolder();

// The user name as it may stand in a file name: "/", NUL, control
// characters and the dots of ".." become "_", so the name can never leave
// the output folder. *changed tells whether anything was replaced.
std::string SafeFileNamePart(const std::string& text, bool* changed);

// "%Y-%m-%d" of the record date: the local date of `nowMs`, or of the next
// day when the local time of day is later than 16:00:00.000.
std::string NckRecordDate(int64_t nowMs);

// "%s_%s_%s.nck" with the adapter address, the (safe) user name and the
// record date.
std::string NckFileName(const std::string& mac, const std::string& userName,
                        const std::string& date);

// The record line before scrambling.
std::string FormatNckRecord(const std::string& cuRef, const std::string& dateTime,
                            const std::string& pts, const std::string& xFileName,
                            const std::string& imei, const std::string& account);

// Appends `bytes` to the file at `path` as one write under an exclusive
// file lock, and flushes it to disk. Creates the file (0600) when missing. A
// file that ends inside a record (a crash during an earlier append) is first
// cut back to its last whole record, the torn bytes moved to
// "<path>.torn-<YYYYmmdd-HHMMSS>"; *repair (may be null) then says so. A
// partly written record is cut off again. False with *cause set when the
// record is not on disk; *offset (when not null) is where it begins.
bool AppendNckBytes(const std::string& path, const uint8_t* bytes, size_t size, std::string* cause,
                    uint64_t* offset = nullptr, std::string* repair = nullptr);

// The lane's NCK stage (lane thread, after the information-block write).
// Never ends the lane: a record that cannot be written costs that record,
// shows "create NCK file failed" and logs the cause. True when written.
bool WriteNckRecord(LaneContext& lane);

// Hands NCK files to the upload program, one start per file: at page start
// the files of earlier days, from the timer (g_bNckUploadFromTimer set) the
// first file of today. UI thread. False when the program could not be
// started; the remaining files are then not tried.
bool UploadNckFiles();

// The page timer's daily trigger: at a time text holding "16:00:00", once
// per run, starts the upload of today's file and reports a failure. True
// when the upload was started on this call.
bool CheckDailyNckUpload(const std::tm& now);

}  // namespace pelmo
