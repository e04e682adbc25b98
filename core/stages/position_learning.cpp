#include "core/stages/position_learning.h"

#include <memory>

#include "core/lane/lane_context.h"
#include "core/lane/slot_table.h"
#include "core/messages/status_message.h"
#include "core/platform_api/platform.h"
#include "core/ports/com_port_search.h"
#include "core/stages/connect.h"
#include "core/stages/high_speed_switch.h"
#include "core/stages/upgrade_thread.h"

namespace pelmo {

namespace {

constexpr int kStatusStopped = 10002;
// No location to learn: the device source of the port knows none.
constexpr int kStatusNoLocation = 1013;
constexpr int64_t kGonePollMs = 200;
constexpr uint32_t kRebootDelayMs = 500;

bool Stopped() {
    return LaneAt(kLearningSlot).nStopSignal.load() == STOP_SIGNAL;
}

bool PortPresent(const char* productId, uint16_t port) {
    for (const PortLocation& p : EnumeratePortLocations(productId, kMediaTekVendorId)) {
        if (p.nPort == port) return true;
    }
    return false;
}

std::string LocationOf(const char* productId, uint16_t port) {
    for (const PortLocation& p : EnumeratePortLocations(productId, kMediaTekVendorId)) {
        if (p.nPort == port) return p.strLocation;
    }
    return std::string();
}

// The slot's row texts as they were, put back when the learner is done
// with the slot it borrowed.
struct SlotTexts {
    std::string strStatus;
    int32_t nProgress = 0;
    explicit SlotTexts(Lane& slot)
        : strStatus(slot.strStatus.Get()), nProgress(slot.nProgress) {}
    void Restore(Lane& slot) const {
        slot.strStatus.Set(strStatus);
        slot.nProgress = nProgress;
    }
};

int Learn(LaneContext& lane, LearnedPlaces* out, std::string* why,
          const std::function<void(const std::string&)>& say) {
    const int n = lane.n;
    say("Plug a switched-off handset into the position...");
    uint16_t port = 0;
    int status = SearchNewComPort(&port, n, false);
    if (status != 0) return status;
    out->nArrivalPort = port;
    std::string serial;
    if (!FindArrivalPortLocation(n, port, &out->strArrivalLocation, &serial)) {
        *why = FormatText("COM%d has no USB location: positions cannot be learnt on this PC", port);
        return kStatusNoLocation;
    }
    say(FormatText("Boot ROM on COM%d at %s; connecting...", port,
                   out->strArrivalLocation.c_str()));

    lane.nComPort = port;
    BuildLaneRecords(lane);
    status = ConnectToBootRom(static_cast<uint8_t>(port), &lane.connectArg, &lane.connectResult,
                              &LaneAt(n).nStopSignal, &LaneAt(n).hConnection, n);
    if (status == 0) status = ReadConnectedChipId(lane);
    if (status != 0) {
        *why = GetStatusMessage(status);
        return status;
    }
    say("Switching it to its high-speed port...");
    // Without a location the switch takes the serialised search: the new
    // port is wherever the handset comes up, confirmed by its chip id.
    lane.identity.strLocation.clear();
    status = SwitchToHighSpeedPort(lane);
    if (status == 0) {
        out->nHighSpeedPort = LaneAt(n).nHsPort.load();
        LaneAt(n).nHsPort = 0;
        out->strHighSpeedLocation = LocationOf(kHighSpeedProductId, out->nHighSpeedPort);
    }
    FlashLibrary* flash = ThePlatform().flash;
    if (status == 0) {
        lane.rebootArg.nDelayMs = kRebootDelayMs;
        flash->FTL_RebootTarget(LaneAt(n).hConnection, &lane.rebootArg);
    }
    flash->FTL_DisconnectTarget(&LaneAt(n).hConnection);
    if (status != 0) {
        *why = GetStatusMessage(status);
        return status;
    }
    if (out->strHighSpeedLocation.empty()) {
        *why = FormatText("the high-speed port COM%d has no USB location", out->nHighSpeedPort);
        return kStatusNoLocation;
    }
    say(FormatText("High-speed port on COM%d at %s. Unplug the handset.", out->nHighSpeedPort,
                   out->strHighSpeedLocation.c_str()));
    // Until it is gone, so that the next position sees a handset plugged
    // into it, not this one still here.
    Clock* clock = ThePlatform().clock;
    while (PortPresent(kHighSpeedProductId, out->nHighSpeedPort) ||
           PortPresent(kArrivalProductId, port) || PortPresent(kEmergencyProductId, port)) {
        if (Stopped()) return kStatusStopped;
        clock->SleepMs(kGonePollMs);
    }
    return 0;
}

}  // namespace

std::vector<std::string> LearnedPlaces::Locations() const {
    std::vector<std::string> out;
    if (!strArrivalLocation.empty()) out.push_back(strArrivalLocation);
    if (!strHighSpeedLocation.empty() && strHighSpeedLocation != strArrivalLocation) {
        out.push_back(strHighSpeedLocation);
    }
    return out;
}

int LearnPositionPlaces(LearnedPlaces* out, std::string* why,
                        const std::function<void(const std::string&)>& say) {
    *out = LearnedPlaces{};
    why->clear();
    Lane& slot = LaneAt(kLearningSlot);
    const SlotTexts texts(slot);
    slot.nStopSignal = 0;
    // A few kilobytes of buffers: kept off the thread's stack.
    auto lane = std::make_unique<LaneContext>();
    lane->n = kLearningSlot;
    lane->nMode = MODE_UPGRADE;
    const int status = Learn(*lane, out, why, say);
    if (status == kStatusStopped && why->empty()) *why = "stopped";
    texts.Restore(slot);
    return status;
}

void StopPositionLearning() {
    LaneAt(kLearningSlot).nStopSignal = STOP_SIGNAL;
}

}  // namespace pelmo
