#include "core/stages/high_speed_switch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/lane/lane_context.h"
#include "core/lane/slot_table.h"
#include "core/messages/status_message.h"
#include "core/platform_api/platform.h"
#include "core/ports/bench_positions.h"
#include "core/ports/com_port_search.h"
#include "core/ports/port_lists.h"

namespace pelmo {

namespace {

constexpr int kStatusStopped = 10002;
constexpr int kStatusPortBusy = 1013;
// FTL_SwitchComPort's answer when the new port cannot be opened.
constexpr int kSwitchPortInUse = 1;
constexpr int kStatusHsTimeout = 10037;
constexpr int64_t kHsPortPollMs = 200;
constexpr int64_t kHsWaitSeconds = 30;
constexpr int64_t kHsPollMs = 20;
constexpr int64_t kHsPauseMs = 500;

// Looks with `find` (true once it has set the new port) until it finds
// it, the lane is stopped, or the 30 s limit runs out; between looks it
// pauses until a device comes or goes, at most one poll interval.
template <typename Find>
int PollForHighSpeedPort(int n, Find find) {
    Clock* clock = ThePlatform().clock;
    const int64_t start = clock->Now();
    for (;;) {
        if (SlotStopped(n)) return kStatusStopped;
        const uint64_t mark = DeviceChangeMark();
        if (find()) return 0;
        PauseForDevices(kHsPortPollMs, mark);
        if (clock->Now() - start > kHsWaitSeconds) {
            PortLogLine("Search hs usb port timeout!");
            return kStatusHsTimeout;
        }
    }
}

}  // namespace

int GetHighSpeedPortAtLocation(uint16_t* port, int n, const std::string& location) {
    if (!IsSlotIndex(n) || location.empty()) return kStatusStopped;
    PresenceMap seen;
    const std::vector<PortLocation> before =
        EnumeratePortLocations(kHighSpeedProductId, kMediaTekVendorId);
    PortLogLine("GetHighSpeedDynamicComPort %d has exist", static_cast<int>(before.size()));
    for (const PortLocation& p : before) {
        PortLogLine("%d has exist", p.nPort);
        seen.Set(p.nPort);
    }

    // A bench position knows every place its handsets show up at: the
    // high-speed port may come up on the other path of a hub.
    const std::vector<std::string> places = LocationsSharingPosition(location);
    ThePlatform().flash->FTL_StartHighSpeedSwitch(&LaneAt(n).hConnection, 1);

    std::vector<uint16_t> baseline;
    for (const PortLocation& p : before) baseline.push_back(p.nPort);
    return PollForHighSpeedPort(n, [&] {
        const std::vector<PortLocation> present =
            EnumeratePortLocations(kHighSpeedProductId, kMediaTekVendorId);
        std::vector<uint16_t> current;
        for (const PortLocation& p : present) current.push_back(p.nPort);
        if (current == baseline) return false;
        PortLogLine("find change");
        baseline = std::move(current);
        for (const PortLocation& p : present) {
            if (std::find(places.begin(), places.end(), p.strLocation) == places.end()) continue;
            if (seen.flags[p.nPort]) continue;  // there before the switch
            PortLogLine("find new high speed com port Com %d", p.nPort);
            PortLogLine("high speed com port Com %d is at USB location %s", p.nPort,
                        p.strLocation.c_str());
            *port = p.nPort;
            return true;
        }
        return false;
    });
}

int GetHighSpeedDynamicComPort(uint16_t* port, int n) {
    if (!IsSlotIndex(n)) return kStatusStopped;
    PortList baseline;
    EnumerateBaseline(&baseline, kHighSpeedProductId, n);
    PortLogLine("GetHighSpeedDynamicComPort %d has exist", baseline.count);
    PresenceMap seen;
    for (uint16_t i = 0; i < baseline.count; ++i) {
        PortLogLine("%d has exist", baseline.ports[i]);
        seen.Set(baseline.ports[i]);
    }

    ThePlatform().flash->FTL_StartHighSpeedSwitch(&LaneAt(n).hConnection, 1);

    PortList current;
    return PollForHighSpeedPort(n, [&] {
        Enumerate(&current, kHighSpeedProductId);
        if (!(current == baseline)) {
            PortLogLine("find change");
            if (seen.FirstUnseen(current, port)) {
                PortLogLine("find new high speed com port Com %d", *port);
                return true;
            }
        }
        baseline = current;
        return false;
    });
}

namespace {

// Holds the cross-process lock of the high-speed search for one lane:
// shared while a lane searches by location, exclusive for the serialised
// search. Released when it goes.
class HsSearchLock {
  public:
    HsSearchLock() = default;
    ~HsSearchLock() { Release(); }
    HsSearchLock(const HsSearchLock&) = delete;
    HsSearchLock& operator=(const HsSearchLock&) = delete;

    bool TryTake(bool exclusive) {
        int token = -1;
        if (!ThePlatform().os->TryLockHsSearch(exclusive, &token)) return false;
        m_token = token;
        m_held = true;
        return true;
    }
    void Release() {
        if (m_held) ThePlatform().os->UnlockHsSearch(m_token);
        m_held = false;
    }

  private:
    int m_token = -1;
    bool m_held = false;
};

// Shows "Wait to switch to high speed com port..." for as long as `ready`
// keeps saying no; the text stays until the search's own replaces it.
// False when the lane was stopped while it waited.
template <class Ready>
bool WaitForHsTurn(int n, Ready ready) {
    if (ready()) return true;
    Lane& slot = LaneAt(n);
    slot.strStatus.Set("Wait to switch to high speed com port...");
    for (;;) {
        if (slot.nStopSignal.load() == STOP_SIGNAL) return false;
        ThePlatform().clock->SleepMs(kHsPollMs);
        if (ready()) return true;
    }
}

// The serialised high-speed search: one lane at a time in this process (the
// busy flag under g_lockHsPort) and across this user's tool processes (the
// exclusive lock), so each lane sees only its own handset's new port.
int SearchHsPortSerialised(LaneContext& lane, HsSearchLock& crossProcess, uint16_t* newPort) {
    const int n = lane.n;
    auto takeFlag = [] {
        std::lock_guard<std::mutex> lock(g_lockHsPort);
        if (g_bHsSearchBusy) return false;
        g_bHsSearchBusy = true;
        return true;
    };
    auto clearFlag = [] {
        std::lock_guard<std::mutex> lock(g_lockHsPort);
        g_bHsSearchBusy = false;
    };
    if (!WaitForHsTurn(n, takeFlag)) return kStatusStopped;
    if (!WaitForHsTurn(n, [&] { return crossProcess.TryTake(true); })) {
        clearFlag();
        return kStatusStopped;
    }
    LaneLog("Com %d get into get High speed com port", lane.nComPort);
    ThePlatform().clock->SleepMs(kHsPauseMs);
    lane.Row().strStatus.Set("Switch to High speed com port");
    int status = GetHighSpeedDynamicComPort(newPort, n);
    crossProcess.Release();
    clearFlag();
    return status;
}

// A lane whose handset has a location takes only the new port at that
// location, so it searches side by side with the others. It holds the lock
// shared, which keeps out a serialised search (that would take the first new
// port, possibly this handset's) while it runs.
int SearchHsPortAtLocation(LaneContext& lane, HsSearchLock& crossProcess, uint16_t* newPort) {
    const int n = lane.n;
    if (!WaitForHsTurn(n, [&] { return crossProcess.TryTake(false); })) return kStatusStopped;
    LaneLog("Com %d get into get High speed com port", lane.nComPort);
    ThePlatform().clock->SleepMs(kHsPauseMs);
    lane.Row().strStatus.Set("Switch to High speed com port");
    int status = GetHighSpeedPortAtLocation(newPort, n, lane.Location());
    crossProcess.Release();
    return status;
}

}  // namespace

int SwitchToHighSpeedPort(LaneContext& lane) {
    const int n = lane.n;
    Lane& slot = lane.Row();
    const Platform& platform = ThePlatform();

    uint16_t newPort = 1;
    int status = 0;
    {
        HsSearchLock crossProcess;
        status = lane.Location().empty() ? SearchHsPortSerialised(lane, crossProcess, &newPort)
                                         : SearchHsPortAtLocation(lane, crossProcess, &newPort);
    }
    if (status == kStatusStopped || status == kStatusHsTimeout) return status;

    slot.strStatus.Set("Find high speed com port");
    lane.Row().nHsPort = 0;
    slot.strStatus.Set(FormatText("Change to com port %d", newPort));
    WaitReferComPort(newPort, n, false);
    status = platform.flash->FTL_SwitchComPort(&lane.Row().hConnection, newPort);
    if (status == kSwitchPortInUse) return kStatusPortBusy;
    if (status != 0) return status;
    // Nothing goes to the handset at high speed before this.
    status = ConfirmSameHandset(lane, newPort);
    if (status != 0) return status;
    LaneLog("Com %d get out of get High speed com port, new port is %d", lane.nComPort, newPort);
    lane.Row().nHsPort = newPort;
    return 0;
}

int ConfirmSameHandset(LaneContext& lane, uint16_t port) {
    uint8_t chipId[kChipIdLength] = {};
    int status = ThePlatform().flash->FTL_ReadChipId(lane.Row().hConnection, chipId, sizeof chipId);
    if (status != 0) return status;
    if (!lane.HasChipId() || std::memcmp(chipId, lane.identity.chipId, kChipIdLength) != 0) {
        LaneLog("Com %d: the handset on COM%d is not the one connected, chip id %s", lane.nComPort,
                port, lane.ChipIdText().c_str());
        return kStatusNotSameHandset;
    }
    return 0;
}

}  // namespace pelmo
