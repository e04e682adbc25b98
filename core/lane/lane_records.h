// The records each Lane holds (slot_table.h) for the parts of the tool that
// keep something per lane: its figures (lane_figures.h), the summary of its
// last run (lane_summary.h), its worker threads (slot_rules.h) and its claim
// on a handset's port (core/ports/com_port_search.h). Each record's fields
// are read and written by its owner only, under the record's own lock where
// more than one thread reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform_api/upgrade_history.h"

namespace pelmo {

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
    int64_t TotalSeconds() const {
        if (eOutcome == LaneOutcome::kNone || eOutcome == LaneOutcome::kRunning) return 0;
        return tEnd > tStart ? tEnd - tStart : 0;
    }
};

// Download samples kept for the speed: enough of them, one at most every
// quarter second, to reach back further than the speed's window.
constexpr int kFigureSampleCount = 32;

struct FigureSample {
    int64_t nMs = 0;
    uint64_t nBytes = 0;
};

// A lane's figures with what their speed is computed from.
struct LaneFiguresRecord {
    std::mutex mutex;
    uint64_t nSerial = 0;  // of the lane the record belongs to
    LaneFigures figures;   // without the speed figures, which are computed on reading
    FigureSample samples[kFigureSampleCount];
    int nSamples = 0;
    int nNextSample = 0;
    int64_t nFirstMs = 0;
    uint64_t nFirstBytes = 0;
    int64_t nLastMs = 0;
    int64_t nStartMs = 0;  // of the command, for the attempt's duration
};

struct LaneSummary {
    bool bEnded = false;
    int32_t nCode = 0;    // 0 after success, else the status code it ended with
    uint16_t nPort = 0;   // the port it worked on; 0 when it found none
    std::string strImei;  // empty when the lane did not read one
    int64_t tStart = 0;   // wall-clock seconds of its start
    int64_t tEnd = 0;     // and of its end; 0 while it runs
    // Average megabytes a second of its image download; 0 without one.
    double dMegabytesPerSecond = 0;
};

struct LaneSummaryRecord {
    std::mutex mutex;
    LaneSummary summary;
};

// `newest` is the thread of the lane started last; each lane thread owns its
// predecessor and joins it before it runs, so joining the newest joins them
// all. Serials count the lanes started on the slot.
struct LaneWorker {
    std::mutex mutex;
    std::thread newest;
    uint64_t nStarted = 0;  // serial of the newest lane
    uint64_t nStopped = 0;  // lanes with a serial up to this one were stopped
    std::atomic<int> nAlive{0};
};

// The claim a lane's search holds on its handset, so that no other tool
// process takes it; only that lane's thread touches it.
struct PortClaim {
    bool bHeld = false;
    int nToken = -1;
};

}  // namespace pelmo
