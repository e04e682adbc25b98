// The wall clock and every sleep of the system, so tests can run long waits
// in milliseconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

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
    // The same pause, ended early once `done` answers true (asked often
    // enough that the pause ends within about a millisecond of it). A clock
    // whose time is not the system's sleeps in full.
    virtual void SleepMsUntil(int64_t ms, const std::function<bool()>& done) {
        (void)done;
        SleepMs(ms);
    }
};

}  // namespace pelmo
