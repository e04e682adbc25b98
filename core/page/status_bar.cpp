#include "core/page/status_bar.h"

#include <cstdio>

#include "core/lane/lane_figures.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"

namespace pelmo {

std::atomic<int32_t> g_nStatusBarSlot{0};

namespace {

int StatusBarSlot() {
    int32_t n = g_nStatusBarSlot.load();
    return TheSlots().Holds(n) ? n : 0;
}

}  // namespace

std::string StatusBarPortText() {
    char text[32];
    std::snprintf(text, sizeof text, " COM%d ", LaneAt(StatusBarSlot()).nComPort.load());
    return text;
}

std::string StatusBarBaudText() {
    char text[32];
    std::snprintf(text, sizeof text, " %d bps ",
                  BaudRateOfIndex(LaneAt(StatusBarSlot()).nBaudIndex.load()));
    return text;
}

std::string StatusBarSpeedText(int64_t nowMs) {
    bool downloading = false;
    const double total = TotalDownloadSpeed(nowMs, &downloading);
    return downloading ? " " + SpeedText(total) + " " : std::string();
}

}  // namespace pelmo
