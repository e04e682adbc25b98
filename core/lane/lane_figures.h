// What a row shows of its lane beyond the slot's own fields: how the slot's
// last command ended, kept until the slot's next command, what the lane is
// doing to the handset, and while it downloads, how fast it writes and how
// long it still needs. The page and the command line read the same figures.
//
// Threads: the lane of a slot writes its own record (phase, download
// samples, outcome); the UI thread begins it with a command and marks it
// stopped with Stop; any thread reads copies. Each record has its own lock,
// held only while a copy is taken or a sample is added, so the page never
// waits on a lane. A lane that was stopped and followed by a newer command
// on its slot no longer changes the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

namespace pelmo {

// One megabyte of the speed figures, as FormatByteSize counts it.
constexpr double kBytesPerMegabyte = 1048576.0;

enum class LaneOutcome : int32_t {
    kNone,     // no command yet on this slot
    kRunning,  // a command runs
    kDone,     // it ended successfully
    kFailed,   // it ended with a status code
    kStopped,  // Stop ended it
};

// What a stopped lane reports and records as its text. Inside the lane a
// stop ends the stages with 10002, the code of a model mismatch; outside it
// a stopped lane is never shown as that failure.
constexpr const char* kStoppedText = "Stopped";

// What a running lane does to its handset. Leaving the tool during any
// phase but kOther leaves the handset half-written.
enum class LanePhase : int32_t {
    kOther,
    kFormatting,
    kDownloading,  // from the switch to the high-speed port to the last region
    kWritingInfoBlock,
};

struct LaneFigures {
    LaneOutcome eOutcome = LaneOutcome::kNone;
    LanePhase ePhase = LanePhase::kOther;
    // The last stage the command reached, as the history names it
    // (LaneStageName); kStart until its lane reports one.
    LaneStage eStage = LaneStage::kStart;
    int32_t nMode = 0;  // MODE_UPGRADE or MODE_GET_VERSION of the last command
    // The status code of a failed command and its message as the lane's
    // final box showed it, without the port.
    int32_t nCode = 0;
    std::string strMessage;
    // Wall-clock seconds of the command's start and of its end (0 while it
    // runs).
    int64_t tStart = 0;
    int64_t tEnd = 0;

    // The image download: true from its first progress report until it ended.
    bool bDownloading = false;
    uint64_t nBytesSent = 0;  // of the image, written or found unchanged
    uint64_t nBytesTotal = 0;
    // Once the download ended: of nBytesSent, the bytes that crossed the
    // link; the others the handset already held (SkipUnchangedBlocks).
    uint64_t nBytesOverLink = 0;
    // Megabytes a second over the last few seconds, once the download has
    // run for a second (bSpeedKnown); 0 before.
    bool bSpeedKnown = false;
    double dSpeed = 0;
    // Megabytes a second from the download's first to its last report.
    double dAverageSpeed = 0;
    // Seconds still needed at dSpeed; -1 while not known or nothing moves.
    int64_t nSecondsLeft = -1;

    // Seconds from start to end of a command that ended; 0 otherwise.
    int64_t TotalSeconds() const;
};

// UI thread, under the slot's worker lock when a lane with `serial` was
// started on slot n: the record starts over for that command.
void BeginLaneFigures(int n, uint64_t serial, int32_t mode);
// UI thread, from Stop: a running command becomes kStopped. A command that
// already ended keeps its outcome. The phase stays until the lane's end: a
// Stop does not cut a write.
void StopLaneFigures(int n);

// Lane thread of slot n. Ignored from a lane that a newer command replaced.
void NoteLanePhase(int n, LanePhase phase);
// The lane reached `stage` (the history's stage change, with or without a
// history). Also tells the platform's metrics.
void NoteLaneStage(int n, LaneStage stage);
// A progress report of the image download: `sent` of `total` bytes. After
// a Stop the bytes still count (a Stop does not cut a write), though the
// lane no longer shows as downloading.
void NoteDownloadProgress(int n, uint64_t sent, uint64_t total);
// The download ended (written, failed or stopped); `keptBytes` of what it
// reported done the handset already held and was not sent.
void NoteDownloadEnded(int n, uint64_t keptBytes = 0);
// How a lane ends with `code`: kDone for 0; kStopped when Stop (or the
// tool ending) signalled it and it was not writing the handset, which a
// Stop does not cut short; else kFailed.
LaneOutcome LaneEndOutcome(int32_t code, bool stopSignalled, bool failedWhileWriting);
// The lane's end, before its final box: code 0 is kDone; any other code
// kFailed with `message`, unless Stop already made the command kStopped
// (as LaneEndOutcome decides). The platform's metrics count the attempt
// with its final outcome.
void RecordLaneOutcome(int n, int32_t code, const std::string& message,
                       bool failedWhileWriting = false);

// Any thread: a copy of slot n's record with the speed figures at `nowMs`
// (wall-clock milliseconds).
LaneFigures LaneFiguresAt(int n, int64_t nowMs);
// The same at the platform clock's time.
LaneFigures LaneFiguresOf(int n);
// Lane thread of slot n: a copy of its own command's record, as
// LaneFiguresOf gives it, for what the lane records of itself (the
// history, the summary line). False, *out untouched, for a lane that a
// newer command replaced.
bool OwnLaneFigures(int n, LaneFigures* out);
// The platform clock's wall-clock milliseconds, as the figures read them.
int64_t LaneFiguresNowMs();
// The sum of dSpeed over every downloading lane; `anyDownloading` tells
// whether at least one lane downloads.
double TotalDownloadSpeed(int64_t nowMs, bool* anyDownloading = nullptr);

// The slots whose lanes are writing their handsets now (phase not kOther),
// stopped ones included.
std::vector<int> LanesWritingHandsets();
// The question asked before the tool ends while lanes write their handsets,
// naming each as "COM5 (QX71EU0100001) formatting"; empty when none does.
// The tool lets those lanes finish their writing before it ends.
std::string ExitWhileWritingQuestion();

// "1.52 MB/s".
std::string SpeedText(double megabytesPerSecond);
// "0:42", "12:05", "1:02:03".
std::string TimeLeftText(int64_t seconds);
// "%02d:%02d:%02d" of a duration in seconds, hours not wrapped.
std::string DurationText(int64_t seconds);
// The row's result cell: "Done 00:03:12", "Failed (1014)", "Stopped",
// "1.52 MB/s, 0:42 left" while the lane downloads ("0.00 MB/s" while
// nothing moves), else empty.
std::string LaneResultText(const LaneFigures& figures);

// Every record back to kNone.
void ResetLaneFiguresForTests();

}  // namespace pelmo
