// The download lane: the worker thread of one Upgrade or Get Version
// command, from the wait for the handset to the final report.
#pragma once

#include <cstdint>

namespace pelmo {

struct LaneContext;

// The process-wide value that ConnectArg points the library at.
extern uint32_t g_nEmiMask;

// Fills the connect record, the callback part of the download record and
// the reboot record of lane.n.
void BuildLaneRecords(LaneContext& lane);

// The lane of slot n (given by value: the slot current when the command
// was given). Runs on the lane's own thread, started through
// StartLaneThread, which has set bBusy and cleared nStopSignal under the
// slot's worker lock. Blocks until the user closed the final box. Returns 0
// after a successful run, 3 after a failed one.
int UpgradeThreadProc(int n);

}  // namespace pelmo
