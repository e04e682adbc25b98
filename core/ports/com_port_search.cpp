#include "core/ports/com_port_search.h"

#include "core/ports/port_lists.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/lane/product_table.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr int kStatusStopped = 10002;
constexpr int kStatusPortZero = 1013;
constexpr int kStatusHsTimeout = 10037;
constexpr int kStatusPortNotOpened = 10038;
constexpr int kStatusPortOfIdleRow = 10040;

constexpr int64_t kNewPortPollMs = 50;
constexpr int64_t kHsPortPollMs = 200;
constexpr int64_t kReferWaitMs = 30000;
// Between two open tests of a known port: each test rescans the device
// registry, so retrying at once would cost a core per waiting lane.
constexpr int64_t kReferRetryMs = 20;
constexpr int64_t kHsWaitSeconds = 30;

constexpr uint32_t kFriendlyNameSize = 80;
constexpr uint32_t kDevicePathSize = 512;
constexpr uint32_t kLocationSize = 128;

std::string Format(const char* format, int a, int b) {
    char text[256];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

const char* ArrivalProductId(int n) {
    if (SlotProduct(n).nChipCode == 2 || TheSettings().bEmergencyDownload.load() != 0) {
        return kEmergencyProductId;
    }
    return kArrivalProductId;
}

void SetInsertPrompt(int n) {
    LaneAt(n).strStatus.Set(
        SlotProduct(n).bExtendedInfo == 1
            ? "Please long press power on key no less then 7S if the download process doesn't begin"
            : "Please insert handset now...(with USB cable)");
}

// Reads the decimal number at the start of `text`; stops at the first
// non-digit and saturates above 65535.
uint32_t LeadingNumber(const char* text) {
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        if (value > 65535) return 65536;
    }
    return value;
}

// The COM number of a friendly name; 0 when it has no "(COM", 65536 and
// above for numbers the presence map cannot hold.
uint32_t ComOfName(const char* friendlyName) {
    const char* com = std::strstr(friendlyName, "(COM");
    return com == nullptr ? 0 : LeadingNumber(com + 4);
}

}  // namespace

void PortLogLine(const char* format, ...) {
    EbootLibrary* eboot = ThePlatform().eboot;
    if (eboot == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    eboot->EbootLogLine(line);
}

bool IsSlotIndex(int n) {
    return TheSlots().Holds(n);
}

bool SlotStopped(int n) {
    return LaneAt(n).nStopSignal.load() == STOP_SIGNAL;
}

uint64_t DeviceChangeMark() {
    EbootLibrary* eboot = ThePlatform().eboot;
    return eboot != nullptr ? eboot->EbootDeviceChangeCount() : 0;
}

void PauseForDevices(int64_t ms, uint64_t mark) {
    ThePlatform().clock->SleepMsUntil(ms, [mark] { return DeviceChangeMark() != mark; });
}

void Enumerate(PortList* list, const char* productId) {
    OwnComPortEnumerate(list->ports, &list->count, productId, kMediaTekVendorId);
}

void EnumerateBaseline(PortList* list, const char* productId, int n) {
    Enumerate(list, productId);
    PortList again;
    while (!SlotStopped(n)) {
        Enumerate(&again, productId);
        if (again == *list) return;
        *list = again;
    }
}

int OwnComPortEnumerate(uint16_t* ports, uint16_t* count, const char* productId,
                        const char* vendorId) {
    if (ports == nullptr || count == nullptr) return 0;
    EbootLibrary* eboot = ThePlatform().eboot;
    PortLogLine("GetDeviceNumber");
    int deviceNumber =
        eboot != nullptr ? eboot->EbootGetDeviceNumber(kPortsClassGuid, productId, vendorId) : 0;
    PortLogLine("After GetDeviceNumber device_number = %d, PID = %s, VID = %s", deviceNumber,
                productId, vendorId);

    uint16_t stored = 0;
    for (int i = 0; i < deviceNumber && stored < kMaxComPorts; ++i) {
        PortLogLine("Before GetPresentDevicePath i = %d", i);
        char friendlyName[kFriendlyNameSize] = {};
        char devicePath[kDevicePathSize] = {};
        uint32_t value1 = 0;
        uint32_t value2 = 0;
        if (eboot->EbootGetPresentDevicePath(kPortsClassGuid, productId, vendorId, i, friendlyName,
                                             kFriendlyNameSize, &value1, devicePath,
                                             kDevicePathSize, &value2) == 0) {
            continue;  // gone since it was counted
        }
        friendlyName[kFriendlyNameSize - 1] = '\0';
        PortLogLine("port_name = %s, i = %d", friendlyName, i);
        PortLogLine("strTemp = %s", friendlyName);
        const char* com = std::strstr(friendlyName, "(COM");
        if (com == nullptr) {
            PortLogLine("com port disappear!");
            ports[stored++] = 0;
            continue;
        }
        const char* rest = com + 4;
        PortLogLine("strTemp = %s", rest);
        uint32_t number = LeadingNumber(rest);
        // Above the presence map: listed by no search, so never taken.
        if (number >= kMaxComPorts) continue;
        ports[stored++] = static_cast<uint16_t>(number);
    }
    PortLogLine("end of OwnComPortEnumerate");
    *count = stored;
    return 0;
}

namespace {

// Claims the handset on `port` for slot n; false while another tool
// process has it. A port 0 (a device without a COM number) is not claimed.
bool ClaimPort(int n, uint16_t port) {
    ReleaseLanePortClaim(n);
    if (port == 0) return true;
    OsServices* os = ThePlatform().os;
    int token = -1;
    if (os != nullptr && !os->TryClaimHandset(port, &token)) return false;
    LaneAt(n).portClaim = {true, token};
    return true;
}

// The first port of `list` that is neither in `seen` nor claimed by another
// tool process, claimed for slot n. Ports found claimed go into
// `elsewhere`, and leave it once they are gone from the list (a port that
// comes back is a new arrival).
bool TakeNewPort(int n, const PortList& list, const PresenceMap& seen, PresenceMap* elsewhere,
                 uint16_t* port) {
    PresenceMap present;
    for (uint16_t i = 0; i < list.count; ++i) present.Set(list.ports[i]);
    for (int p = 0; p < kMaxComPorts; ++p) {
        if (!present.flags[p]) elsewhere->flags[p] = false;
    }
    for (uint16_t i = 0; i < list.count; ++i) {
        const uint16_t p = list.ports[i];
        if (p >= kMaxComPorts || seen.flags[p] || elsewhere->flags[p]) continue;
        if (ClaimPort(n, p)) {
            *port = p;
            return true;
        }
        PortLogLine("COM%d is being served by another pelmo process; waiting for another handset",
                    p);
        elsewhere->Set(p);
    }
    return false;
}

}  // namespace

void ReleaseLanePortClaim(int n) {
    if (!IsSlotIndex(n)) return;
    PortClaim& claim = LaneAt(n).portClaim;
    if (!claim.bHeld) return;
    if (OsServices* os = ThePlatform().os) os->ReleaseHandsetClaim(claim.nToken);
    claim = PortClaim{};
}

int SearchNewComPort(uint16_t* port, int n, bool bPrompt) {
    if (!IsSlotIndex(n)) return kStatusStopped;
    const char* productId = ArrivalProductId(n);
    PortList baseline;
    EnumerateBaseline(&baseline, productId, n);
    PresenceMap seen;
    for (uint16_t i = 0; i < baseline.count; ++i) {
        if (baseline.ports[i] != 0) seen.Set(baseline.ports[i]);
    }
    if (bPrompt) SetInsertPrompt(n);

    Clock* clock = ThePlatform().clock;
    PortList current;
    PresenceMap elsewhere;
    for (;;) {
        if (SlotStopped(n)) return kStatusStopped;
        Enumerate(&current, productId);
        if (!(current == baseline) && TakeNewPort(n, current, seen, &elsewhere, port)) return 0;
        baseline = current;
        clock->SleepMs(kNewPortPollMs);
    }
}

int WaitReferComPort(uint16_t port, int n, bool bPrompt) {
    if (!IsSlotIndex(n)) return kStatusPortNotOpened;
    if (bPrompt) SetInsertPrompt(n);
    Clock* clock = ThePlatform().clock;
    OsServices* os = ThePlatform().os;
    const int64_t start = clock->NowMs();
    for (;;) {
        if (SlotStopped(n)) return 0;
        if (os->TestOpenComPort(port)) return 0;
        if (clock->NowMs() - start >= kReferWaitMs) {
            ThePlatform().prompt->MessageBox(
                Format("COM %d handset not inserted, you can click 'new' to get your current com "
                       "port",
                       port, 0),
                PromptIcon::None);
            return kStatusPortNotOpened;
        }
        clock->SleepMs(kReferRetryMs);
    }
}

int GetLaneComPort(int n, uint16_t* port, bool bPrompt) {
    if (!IsSlotIndex(n) || SlotStopped(n)) return kStatusStopped;
    const uint16_t known = LaneAt(n).nComPort.load();
    if (known != 0) {
        int status = WaitReferComPort(known, n, bPrompt);
        if (status != 0) return status;
        *port = known;
        return 0;
    }

    PortLogLine("begin to search com port");
    uint16_t found = 0;
    int status = SearchNewComPort(&found, n, bPrompt);
    if (status != 0) return status;
    for (;;) {
        PortLogLine("end to search com port");
        if (found == 0) {
            PortLogLine("Get com port is 0");
            return kStatusPortZero;
        }
        const int rows = std::min<int>(TheSlots().nPortCount.load(), TheSlots().Size());
        int owner = -1;
        for (int k = 0; k < rows; ++k) {
            if (LaneAt(k).nComPort.load() == found) {
                owner = k;
                break;
            }
        }
        if (owner < 0) break;
        ReleaseLanePortClaim(n);  // another row's port
        if (LaneAt(owner).bBusy.load() == 0) {
            ThePlatform().prompt->MessageBox(
                Format("This Com Port %d has exist.Please select Com port %d to download", found,
                       found),
                PromptIcon::None);
            return kStatusPortOfIdleRow;
        }
        // Another lane's handset: wait for one of our own.
        status = SearchNewComPort(&found, n, bPrompt);
        if (status != 0) return status;
    }

    const uint16_t rows = TheSlots().nPortCount.load();
    if (rows < TheSlots().Size()) {
        LaneAt(rows).nComPort.store(found);
        TheSlots().nPortCount.store(static_cast<uint16_t>(rows + 1));
    }
    PortLogLine("Find new usb com port : COM%d", found);
    *port = found;
    return 0;
}

std::vector<PortLocation> EnumeratePortLocations(const char* productId, const char* vendorId) {
    std::vector<PortLocation> out;
    EbootLibrary* eboot = ThePlatform().eboot;
    if (eboot == nullptr) return out;
    const int count = eboot->EbootGetDeviceNumber(kPortsClassGuid, productId, vendorId);
    for (int i = 0; i < count && out.size() < kMaxComPorts; ++i) {
        char friendlyName[kFriendlyNameSize] = {};
        char location[kLocationSize] = {};
        char serial[kLocationSize] = {};
        if (eboot->EbootGetPresentDeviceLocation(kPortsClassGuid, productId, vendorId, i,
                                                 friendlyName, kFriendlyNameSize, location,
                                                 kLocationSize, serial, kLocationSize) == 0) {
            continue;  // gone since it was counted, or no locations known
        }
        friendlyName[kFriendlyNameSize - 1] = '\0';
        location[kLocationSize - 1] = '\0';
        serial[kLocationSize - 1] = '\0';
        const uint32_t number = ComOfName(friendlyName);
        if (number == 0 || number >= kMaxComPorts) continue;
        out.push_back({static_cast<uint16_t>(number), location, serial});
    }
    return out;
}

bool FindArrivalPortLocation(int n, uint16_t port, std::string* location, std::string* serial) {
    location->clear();
    serial->clear();
    if (!IsSlotIndex(n) || port == 0) return false;
    for (PortLocation& p : EnumeratePortLocations(ArrivalProductId(n), kMediaTekVendorId)) {
        if (p.nPort != port) continue;
        if (p.strLocation.empty()) return false;
        *location = std::move(p.strLocation);
        *serial = std::move(p.strSerial);
        return true;
    }
    return false;
}

}  // namespace pelmo
