// Port discovery: the COM ports of present devices by USB identity, the
// wait for a newly plugged handset, the wait for a known port and the lane's
// port decision (the search for the high-speed port is part of the switch,
// core/stages/high_speed_switch.h). Everything here
// runs on the calling lane's thread and blocks until its wait ends; polls
// and time limits go through ThePlatform().clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo {

// Port lists hold this many entries; the presence map of a search has a
// flag per port number below it, so ports above 255 are never taken.
constexpr int kMaxComPorts = 256;

constexpr const char* kMediaTekVendorId = "0E8D";
constexpr const char* kArrivalProductId = "2000";
constexpr const char* kEmergencyProductId = "0003";
constexpr const char* kHighSpeedProductId = "2001";

// Fills `ports` (kMaxComPorts entries) with the COM numbers of the present
// port-class devices of the identity, in the library's order; *count
// receives the number stored. A device without "(COM" in its name gives 0.
// Devices numbered above 255 are left out, and at most kMaxComPorts are
// stored. Returns 0.
int OwnComPortEnumerate(uint16_t* ports, uint16_t* count, const char* productId,
                        const char* vendorId);

// Waits, without a time limit, for a port of slot n's arrival identity that
// was not present when the wait began. 0 with *port set, or 10002 when the
// slot is stopped (or n is not a slot).
int SearchNewComPort(uint16_t* port, int n, bool bPrompt);

// Waits until COM `port` can be opened: 0 when it opened or the slot was
// stopped (the next stage sees the stop), 10038 after 30 seconds and the
// message box.
int WaitReferComPort(uint16_t port, int n, bool bPrompt);

// The lane's port decision for slot n: 0 with *port, 10002, 1013, 10040
// or 10038. Gives a new port to the next row without one.
int GetLaneComPort(int n, uint16_t* port, bool bPrompt);

// One present port with where it is plugged.
struct PortLocation {
    uint16_t nPort = 0;
    std::string strLocation;  // empty when the source gives none
    std::string strSerial;
};

// The present ports of the identity with their USB locations, in the
// library's order; ports above 255 and devices without "(COM" are left out.
std::vector<PortLocation> EnumeratePortLocations(const char* productId, const char* vendorId);

// The USB location and serial of COM `port` among slot n's arrival ports.
// False (both left empty) when the port is not present or its source gives
// no location.
bool FindArrivalPortLocation(int n, uint16_t port, std::string* location, std::string* serial);

}  // namespace pelmo
