// Which process owns an attempt that has no end yet, so that a start can
// tell an attempt of a process that died from one of a tool still running
// beside it (the GUI and pelmo-cli may share one history).
#pragma once

#include <cstdint>
#include <string>

namespace pelmo::history {

struct ProcessOwner {
    int64_t nPid = 0;
    int64_t nStartTicks = 0;  // the process's start time since boot (clock ticks)
    std::string strBootId;    // this boot of the machine
};

// The calling process. Non-blocking.
ProcessOwner ThisProcess();

// True while the process `owner` names still runs: same boot, a process
// with that id, started at that time.
bool OwnerAlive(const ProcessOwner& owner);

// This PC's host name; "unknown" when it has none.
std::string BenchName();

// A random version-4 UUID text; empty when the system has no randomness.
std::string NewUuid();

}  // namespace pelmo::history
