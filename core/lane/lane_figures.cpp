#include "core/lane/lane_figures.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "core/lane/product_table.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"

namespace pelmo {

namespace {

// Download samples for the speed: one at most every kSampleSpacingMs, the
// record's kFigureSampleCount of them reaching back further than the
// speed's window.
constexpr int64_t kSampleSpacingMs = 250;
constexpr int64_t kSpeedWindowMs = 5000;
// Less time than this gives no speed yet.
constexpr int64_t kShortestSpanMs = 1000;

bool ValidSlot(int n) {
    return TheSlots().Holds(n);
}

int64_t NowMs() {
    if (Clock* clock = ThePlatform().clock) return clock->NowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t NowSeconds() {
    if (Clock* clock = ThePlatform().clock) return clock->Now();
    return NowMs() / 1000;
}

// True when the calling lane may still write the lane's record: the lane
// the record was begun for, or a caller that is no lane at all.
bool OwnedByCaller(const Lane& lane) {
    const uint64_t serial = ThisLaneSerial(lane.Index());
    return serial == 0 || serial == lane.figures.nSerial;
}

// The record with no command and no download samples, keeping its lock.
void ClearRecord(LaneFiguresRecord& r, uint64_t serial) {
    r.nSerial = serial;
    r.figures = LaneFigures{};
    r.nSamples = 0;
    r.nNextSample = 0;
    r.nFirstMs = 0;
    r.nFirstBytes = 0;
    r.nLastMs = 0;
    r.nStartMs = 0;
}

const FigureSample& NewestSample(const LaneFiguresRecord& r) {
    return r.samples[(r.nNextSample + kFigureSampleCount - 1) % kFigureSampleCount];
}

// The speed figures of a downloading record at nowMs.
void ComputeSpeed(const LaneFiguresRecord& r, int64_t nowMs, LaneFigures* out) {
    out->bSpeedKnown = false;
    out->dSpeed = 0;
    out->dAverageSpeed = 0;
    out->nSecondsLeft = -1;
    if (r.nSamples == 0) return;
    const FigureSample& first = r.samples[r.nSamples < kFigureSampleCount ? 0 : r.nNextSample];
    if (r.nLastMs > r.nFirstMs && out->nBytesSent >= r.nFirstBytes) {
        out->dAverageSpeed = static_cast<double>(out->nBytesSent - r.nFirstBytes) /
                             kBytesPerMegabyte /
                             (static_cast<double>(r.nLastMs - r.nFirstMs) / 1000.0);
    }
    if (!out->bDownloading) return;
    // The base is the newest sample at least a window old, else the oldest:
    // the speed covers the last few seconds, and a stall shows as a drop.
    const FigureSample* base = &first;
    for (int k = 0; k < r.nSamples; ++k) {
        const FigureSample& s =
            r.samples[(r.nNextSample + kFigureSampleCount - 1 - k) % kFigureSampleCount];
        if (s.nMs <= nowMs - kSpeedWindowMs) {
            base = &s;
            break;
        }
    }
    const int64_t span = nowMs - base->nMs;
    if (span < kShortestSpanMs || out->nBytesSent < base->nBytes) return;
    const double bytesPerSecond =
        static_cast<double>(out->nBytesSent - base->nBytes) / (static_cast<double>(span) / 1000.0);
    out->bSpeedKnown = true;
    out->dSpeed = bytesPerSecond / kBytesPerMegabyte;
    const uint64_t left =
        out->nBytesTotal > out->nBytesSent ? out->nBytesTotal - out->nBytesSent : 0;
    if (left == 0) {
        out->nSecondsLeft = 0;
    } else if (bytesPerSecond > 0) {
        out->nSecondsLeft =
            static_cast<int64_t>(std::ceil(static_cast<double>(left) / bytesPerSecond));
    }
}

const char* PhaseText(LanePhase phase) {
    switch (phase) {
        case LanePhase::kFormatting:
            return "formatting";
        case LanePhase::kDownloading:
            return "downloading";
        case LanePhase::kWritingInfoBlock:
            return "writing the information block";
        case LanePhase::kOther:
            break;
    }
    return "";
}

}  // namespace

void BeginLaneFigures(int n, uint64_t serial, int32_t mode) {
    if (!ValidSlot(n)) return;
    LaneFiguresRecord& r = LaneAt(n).figures;
    const int64_t start = NowSeconds();
    std::lock_guard<std::mutex> lock(r.mutex);
    ClearRecord(r, serial);
    r.figures.eOutcome = LaneOutcome::kRunning;
    r.figures.nMode = mode;
    r.figures.tStart = start;
    r.nStartMs = NowMs();
}

void StopLaneFigures(int n) {
    if (!ValidSlot(n)) return;
    LaneFiguresRecord& r = LaneAt(n).figures;
    const int64_t now = NowSeconds();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.figures.eOutcome != LaneOutcome::kRunning) return;
    // The phase stays: a Stop does not cut a write, the lane writes on.
    r.figures.eOutcome = LaneOutcome::kStopped;
    r.figures.bDownloading = false;
    r.figures.tEnd = now;
}

void NoteLanePhase(Lane& lane, LanePhase phase) {
    LaneFiguresRecord& r = lane.figures;
    std::lock_guard<std::mutex> lock(r.mutex);
    const LaneOutcome outcome = r.figures.eOutcome;
    if (!OwnedByCaller(lane) ||
        (outcome != LaneOutcome::kRunning && outcome != LaneOutcome::kStopped))
        return;
    r.figures.ePhase = phase;
}

void NoteLaneStage(Lane& lane, LaneStage stage) {
    LaneFiguresRecord& r = lane.figures;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!OwnedByCaller(lane)) return;
        r.figures.eStage = stage;
    }
    if (LaneMetrics* metrics = ThePlatform().metrics)
        metrics->MetricsLaneStage(lane.Index(), LaneStageName(stage));
}

void NoteDownloadProgress(Lane& lane, uint64_t sent, uint64_t total) {
    LaneFiguresRecord& r = lane.figures;
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!OwnedByCaller(lane)) return;
    LaneFigures& f = r.figures;
    if (f.eOutcome == LaneOutcome::kStopped && r.nSamples > 0 && sent >= f.nBytesSent) {
        f.nBytesSent = sent;
        f.nBytesTotal = total;
        r.nLastMs = now;
        return;
    }
    if (f.eOutcome != LaneOutcome::kRunning) return;
    if (!f.bDownloading) {
        f.bDownloading = true;
        r.nSamples = 0;
        r.nNextSample = 0;
        r.nFirstMs = now;
        r.nFirstBytes = sent;
    }
    f.nBytesSent = sent;
    f.nBytesTotal = total;
    r.nLastMs = now;
    if (r.nSamples == 0 || now - NewestSample(r).nMs >= kSampleSpacingMs) {
        r.samples[r.nNextSample] = FigureSample{now, sent};
        r.nNextSample = (r.nNextSample + 1) % kFigureSampleCount;
        if (r.nSamples < kFigureSampleCount) ++r.nSamples;
    }
}

void NoteDownloadEnded(Lane& lane, uint64_t keptBytes) {
    LaneFiguresRecord& r = lane.figures;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!OwnedByCaller(lane)) return;
    r.figures.bDownloading = false;
    const uint64_t done = r.figures.nBytesSent;
    r.figures.nBytesOverLink = done > keptBytes ? done - keptBytes : 0;
}

LaneOutcome LaneEndOutcome(int32_t code, bool stopSignalled, bool failedWhileWriting) {
    if (code == 0) return LaneOutcome::kDone;
    return stopSignalled && !failedWhileWriting ? LaneOutcome::kStopped : LaneOutcome::kFailed;
}

void RecordLaneOutcome(Lane& lane, int32_t code, const std::string& message,
                       bool failedWhileWriting) {
    LaneFiguresRecord& r = lane.figures;
    const int64_t nowMs = NowMs();
    const int64_t now = NowSeconds();
    AttemptMetrics attempt;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!OwnedByCaller(lane)) return;
        LaneFigures& f = r.figures;
        f.ePhase = LanePhase::kOther;
        f.bDownloading = false;
        // A lane ended by Stop fails with whatever the stop caused; a run
        // that still completed counts as done, and one that failed while it
        // wrote the handset, which a Stop does not cut short, as failed.
        if (LaneEndOutcome(code, f.eOutcome == LaneOutcome::kStopped, failedWhileWriting) !=
            LaneOutcome::kStopped) {
            // A lane run without a command (tests, tools) counts from its slot's start.
            if (f.tStart == 0) {
                const int64_t slotStart = lane.tStart.load();
                f.tStart = slotStart != 0 ? slotStart : now;
            }
            f.eOutcome = code == 0 ? LaneOutcome::kDone : LaneOutcome::kFailed;
            f.nCode = code;
            f.strMessage = code == 0 ? std::string() : message;
            f.tEnd = now;
        }
        attempt.strOutcome =
            AttemptStateName(f.eOutcome == LaneOutcome::kDone      ? AttemptState::kSucceeded
                             : f.eOutcome == LaneOutcome::kStopped ? AttemptState::kStopped
                                                                   : AttemptState::kFailed);
        attempt.nCode = code;
        attempt.nBytesWritten = f.nBytesSent;
        const int64_t startMs = r.nStartMs != 0 ? r.nStartMs : f.tStart * 1000;
        attempt.fSeconds = nowMs > startMs ? static_cast<double>(nowMs - startMs) / 1000.0 : 0.0;
    }
    LaneMetrics* metrics = ThePlatform().metrics;
    if (metrics == nullptr) return;
    const char* model = lane.Product().strDisplayName;
    attempt.strModel = model != nullptr ? model : "";
    attempt.strPosition = PlaceTag(lane.place.Get());  // "P4", "P?", or empty
    metrics->MetricsAttemptEnded(attempt);
    metrics->MetricsLaneStage(lane.Index(), nullptr);
}

LaneFigures LaneFiguresAt(int n, int64_t nowMs) {
    if (!ValidSlot(n)) return LaneFigures{};
    LaneFiguresRecord& r = LaneAt(n).figures;
    std::lock_guard<std::mutex> lock(r.mutex);
    LaneFigures out = r.figures;
    ComputeSpeed(r, nowMs, &out);
    return out;
}

LaneFigures LaneFiguresOf(int n) {
    return LaneFiguresAt(n, NowMs());
}

bool OwnLaneFigures(Lane& lane, LaneFigures* out) {
    LaneFiguresRecord& r = lane.figures;
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!OwnedByCaller(lane)) return false;
    *out = r.figures;
    ComputeSpeed(r, now, out);
    return true;
}

int64_t LaneFiguresNowMs() {
    return NowMs();
}

double TotalDownloadSpeed(int64_t nowMs, bool* anyDownloading) {
    double total = 0;
    bool any = false;
    for (int n = 0; n < TheSlots().Size(); ++n) {
        const LaneFigures f = LaneFiguresAt(n, nowMs);
        if (!f.bDownloading) continue;
        any = true;
        total += f.dSpeed;
    }
    if (anyDownloading != nullptr) *anyDownloading = any;
    return total;
}

std::vector<int> LanesWritingHandsets() {
    std::vector<int> writing;
    for (int n = 0; n < TheSlots().Size(); ++n) {
        LaneFiguresRecord& r = LaneAt(n).figures;
        std::lock_guard<std::mutex> lock(r.mutex);
        // A stopped lane still writes until its end says otherwise.
        const LaneOutcome outcome = r.figures.eOutcome;
        const bool running = outcome == LaneOutcome::kRunning || outcome == LaneOutcome::kStopped;
        if (running && r.figures.ePhase != LanePhase::kOther) writing.push_back(n);
    }
    return writing;
}

std::string ExitWhileWritingQuestion() {
    const std::vector<int> writing = LanesWritingHandsets();
    if (writing.empty()) return std::string();
    std::string text = writing.size() == 1 ? "This handset is being written:\n"
                                           : "These handsets are being written:\n";
    for (int n : writing) {
        const LaneFigures f = LaneFiguresAt(n, 0);
        std::string line = "COM" + std::to_string(LaneAt(n).nComPort.load());
        const std::string cuRef = LaneAt(n).strCuRef.Get();
        if (!cuRef.empty()) line += " (" + cuRef + ")";
        text += line + " " + PhaseText(f.ePhase) + "\n";
    }
    text += writing.size() == 1
                ? "The tool ends when it is written; unplugged before, it is left half-written. "
                  "Exit anyway?"
                : "The tool ends when they are written; one unplugged before is left "
                  "half-written. Exit anyway?";
    return text;
}

std::string SpeedText(double megabytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB/s", megabytesPerSecond);
    return text;
}

std::string TimeLeftText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(s));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(m),
                      static_cast<long long>(s));
    }
    return text;
}

std::string DurationText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string LaneResultText(const LaneFigures& f) {
    switch (f.eOutcome) {
        case LaneOutcome::kDone:
            return "Done " + DurationText(f.TotalSeconds());
        case LaneOutcome::kFailed:
            return "Failed (" + std::to_string(f.nCode) + ")";
        case LaneOutcome::kStopped:
            return kStoppedText;
        case LaneOutcome::kRunning:
            if (!f.bDownloading || !f.bSpeedKnown) return std::string();
            if (f.nSecondsLeft < 0) return SpeedText(f.dSpeed);
            return SpeedText(f.dSpeed) + ", " + TimeLeftText(f.nSecondsLeft) + " left";
        case LaneOutcome::kNone:
            break;
    }
    return std::string();
}

void ResetLaneFiguresForTests() {
    for (Lane& lane : TheSlots()) {
        LaneFiguresRecord& r = lane.figures;
        std::lock_guard<std::mutex> lock(r.mutex);
        ClearRecord(r, 0);
    }
}

}  // namespace pelmo
