#include "core/lane/lane_summary.h"

#include <mutex>

#include "core/lane/lane_context.h"
#include "core/lane/lane_figures.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"

namespace pelmo {

namespace {

int64_t Now() {
    Clock* clock = ThePlatform().clock;
    return clock != nullptr ? clock->Now() : 0;
}

}  // namespace

void BeginLaneSummary(Lane& lane) {
    LaneSummaryRecord& r = lane.summary;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.summary = LaneSummary{};
    r.summary.tStart = Now();
}

void EndLaneSummary(const LaneContext& lane, int32_t code) {
    if (!TheSlots().Holds(lane.n)) return;
    LaneSummary copy;
    {
        LaneSummaryRecord& r = lane.Row().summary;
        std::lock_guard<std::mutex> lock(r.mutex);
        LaneSummary& s = r.summary;
        s.bEnded = true;
        s.nCode = code;
        s.nPort = lane.nComPort != 0 ? lane.nComPort : lane.Row().nComPort.load();
        s.strImei = lane.strImei;
        s.tEnd = Now();
        LaneFigures figures;
        if (OwnLaneFigures(lane.Row(), &figures)) s.dMegabytesPerSecond = figures.dAverageSpeed;
        copy = s;
    }
    LaneLog("%s", LaneSummaryLine(copy).c_str());
}

LaneSummary LastLaneSummary(int n) {
    if (!TheSlots().Holds(n)) return LaneSummary{};
    LaneSummaryRecord& r = LaneAt(n).summary;
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.summary;
}

std::string LaneSummaryLine(const LaneSummary& s) {
    const int64_t seconds = s.tEnd >= s.tStart ? s.tEnd - s.tStart : 0;
    return FormatText("[COM%u] lane end: IMEI %s, code %d, %s, %s", static_cast<unsigned>(s.nPort),
                      s.strImei.empty() ? "-" : s.strImei.c_str(), s.nCode,
                      DurationText(seconds).c_str(), SpeedText(s.dMegabytesPerSecond).c_str());
}

}  // namespace pelmo
