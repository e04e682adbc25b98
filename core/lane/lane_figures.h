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

#include "core/lane/lane_records.h"
#include "core/platform_api/upgrade_history.h"

namespace pelmo {

struct Lane;

// One megabyte of the speed figures, as FormatByteSize counts it.
constexpr double kBytesPerMegabyte = 1048576.0;

// UI thread, under the slot's worker lock when a lane with `serial` was
// started on slot n: the record starts over for that command.
void BeginLaneFigures(int n, uint64_t serial, int32_t mode);
// UI thread, from Stop: a running command becomes kStopped. A command that
// already ended keeps its outcome. The phase stays until the lane's end: a
// Stop does not cut a write.
void StopLaneFigures(int n);

// Lane thread of `lane`. Ignored from a lane that a newer command replaced.
void NoteLanePhase(Lane& lane, LanePhase phase);
// The lane reached `stage` (the history's stage change, with or without a
// history). Also tells the platform's metrics.
void NoteLaneStage(Lane& lane, LaneStage stage);
// A progress report of the image download: `sent` of `total` bytes. After
// a Stop the bytes still count (a Stop does not cut a write), though the
// lane no longer shows as downloading.
void NoteDownloadProgress(Lane& lane, uint64_t sent, uint64_t total);
// The download ended (written, failed or stopped); `keptBytes` of what it
// reported done the handset already held and was not sent.
void NoteDownloadEnded(Lane& lane, uint64_t keptBytes = 0);
// How a lane ends with `code`: kDone for 0; kStopped when Stop (or the
// tool ending) signalled it and it was not writing the handset, which a
// Stop does not cut short; else kFailed.
LaneOutcome LaneEndOutcome(int32_t code, bool stopSignalled, bool failedWhileWriting);
// The lane's end, before its final box: code 0 is kDone; any other code
// kFailed with `message`, unless Stop already made the command kStopped
// (as LaneEndOutcome decides). The platform's metrics count the attempt
// with its final outcome.
void RecordLaneOutcome(Lane& lane, int32_t code, const std::string& message,
                       bool failedWhileWriting = false);

// Any thread: a copy of slot n's record with the speed figures at `nowMs`
// (wall-clock milliseconds).
LaneFigures LaneFiguresAt(int n, int64_t nowMs);
// The same at the platform clock's time.
LaneFigures LaneFiguresOf(int n);
// Lane thread of `lane`: a copy of its own command's record, as
// LaneFiguresOf gives it, for what the lane records of itself (the
// history, the summary line). False, *out untouched, for a lane that a
// newer command replaced.
bool OwnLaneFigures(Lane& lane, LaneFigures* out);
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
