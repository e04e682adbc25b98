// The switch to the high-speed port, all of it: the turn a lane waits for
// (one serialised search at a time, or side by side by USB location), the
// search for the handset's new port once the switch has started, the move of
// the connection and the check that the same handset answers there. Lane
// thread; each call returns 0 or a status code.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {

struct LaneContext;

// Moves the connection to the handset's high-speed port and confirms there
// that it is still the same chip (ConfirmSameHandset).
int SwitchToHighSpeedPort(LaneContext& lane);
// Reads the chip id on the connection's port (COM `port`, for the log) and
// compares it with the one
// read at the connect: 0 when they match, kStatusNotSameHandset when they
// differ (or none was read), the library's status when the read fails.
int ConfirmSameHandset(LaneContext& lane, uint16_t port);

// Asks the handset of slot n for its high-speed port and waits up to 30
// seconds for it: 0 with *port, 10002 or 10037. The caller lets one lane
// search at a time.
int GetHighSpeedDynamicComPort(uint16_t* port, int n);

// The high-speed search of a handset whose location is known: asks it for
// its high-speed port and waits up to 30 seconds for a port that was not
// present before the switch and is plugged at `location`, or at another
// location of the bench position that holds it; ports elsewhere
// (other lanes' handsets, other tools') are never taken, so lanes may search
// at the same time. 0 with *port, 10002 or 10037.
int GetHighSpeedPortAtLocation(uint16_t* port, int n, const std::string& location);

}  // namespace pelmo
