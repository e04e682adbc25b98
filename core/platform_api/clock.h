// The wall clock and every sleep of the system, so tests can run long waits
// in milliseconds.
#pragma once

#include <cstdint>
#include <ctime>

namespace pelmo {

class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock seconds since the epoch. Any thread, non-blocking.
    virtual int64_t Now() = 0;
    // Wall-clock milliseconds since the epoch (for time-of-day rules).
    virtual int64_t NowMs() = 0;
    // Local broken-down time of t. Any thread.
    virtual std::tm LocalTime(int64_t t) = 0;
    // Blocks the calling thread for ms milliseconds of this clock's time.
    virtual void SleepMs(int64_t ms) = 0;
};

}  // namespace pelmo
