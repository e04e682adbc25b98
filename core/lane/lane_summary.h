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

namespace pelmo {

struct LaneContext;

struct LaneSummary {
    bool bEnded = false;
    int32_t nCode = 0;    // 0 after success, else the status code it ended with
    uint16_t nPort = 0;   // the port it worked on; 0 when it found none
    std::string strImei;  // empty when the lane did not read one
    int64_t tStart = 0;   // wall-clock seconds of its start
    int64_t tEnd = 0;     // and of its end; 0 while it runs
    // Average megabytes a second of its image download; 0 without one.
    double dMegabytesPerSecond = 0;
};

// Lane thread, at the lane's start: the record starts over.
void BeginLaneSummary(int n);
// Lane thread, at its end before the final box: records how it ended and
// writes the summary line to the debug log.
void EndLaneSummary(const LaneContext& lane, int32_t code);
// Any thread.
LaneSummary LastLaneSummary(int n);

// The debug log's summary line of a lane:
// "[COM5] lane end: IMEI 354000000110000, code 0, 00:01:12, 1.52 MB/s".
std::string LaneSummaryLine(const LaneSummary& summary);

}  // namespace pelmo
