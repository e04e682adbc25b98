// The pieces every search for a new port shares: port lists, the presence
// map of the ports there before, the wait for a device change and the
// search's log line. Used by the arrival search here and by the high-speed
// switch (core/stages/high_speed_switch.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/ports/com_port_search.h"

namespace pelmo {

// One port list with its count.
struct PortList {
    uint16_t ports[kMaxComPorts] = {};
    uint16_t count = 0;

    bool operator==(const PortList& o) const {
        return count == o.count && std::memcmp(ports, o.ports, count * sizeof(ports[0])) == 0;
    }
};

// Presence map of a search: one flag per port number 0..255.
struct PresenceMap {
    bool flags[kMaxComPorts] = {};

    void Set(uint16_t port) {
        if (port < kMaxComPorts) flags[port] = true;
    }
    // The first port of the list without a flag; false when there is none.
    bool FirstUnseen(const PortList& list, uint16_t* port) const {
        for (uint16_t i = 0; i < list.count; ++i) {
            uint16_t p = list.ports[i];
            if (p < kMaxComPorts && !flags[p]) {
                *port = p;
                return true;
            }
        }
        return false;
    }
};

// One line of the device library's log.
void PortLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when n is a slot of the table.
bool IsSlotIndex(int n);
// True once slot n is stopped.
bool SlotStopped(int n);

// The device library's change count, taken before a look at the devices.
uint64_t DeviceChangeMark();

// The pause between two looks at the devices: `ms`, or less once a device
// came or went since `mark`, so that a new port is taken when it appears.
void PauseForDevices(int64_t ms, uint64_t mark);

// The present ports of the identity (vendor kMediaTekVendorId).
void Enumerate(PortList* list, const char* productId);

// The ports present when a search begins, as two enumerations in a row give
// them. An enumeration counts the devices and then asks for each by index,
// every ask a new look at the devices: when one goes meanwhile (another
// lane's handset leaving its boot-ROM port for its high-speed port) the
// later ones move down an index and one of them is missed. A port missed
// here would be taken for a new one at the search's next look, although it
// was there all along (another lane's or another tool's handset). Ends
// early when slot n is stopped; the search then sees the stop.
void EnumerateBaseline(PortList* list, const char* productId, int n);

}  // namespace pelmo
