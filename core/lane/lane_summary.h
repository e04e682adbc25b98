// How the last lane of each slot ended, for the front ends' reports and the
// summary line of the debug log: the handset's IMEI, the status code, the
// port and the times.
//
// Threads: the lane of slot n writes its own record at its start and end;
// any thread reads a copy. Each record has its own lock, held only while it
// is copied.
#pragma once

#include <cstdint>
#include <string>

#include "core/lane/lane_records.h"

namespace pelmo {

struct Lane;
struct LaneContext;

// Lane thread, at the lane's start: the record starts over.
void BeginLaneSummary(Lane& lane);
// Lane thread, at its end before the final box: records how it ended and
// writes the summary line to the debug log.
void EndLaneSummary(const LaneContext& lane, int32_t code);
// Any thread.
LaneSummary LastLaneSummary(int n);

// The debug log's summary line of a lane:
// "[COM5] lane end: IMEI 354000000110000, code 0, 00:01:12, 1.52 MB/s".
std::string LaneSummaryLine(const LaneSummary& summary);

}  // namespace pelmo
