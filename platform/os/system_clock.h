// The real clock: wall time from the system clock, sleeps on the steady
// clock so that a change of the system time does not stretch them.
#pragma once

#include "core/platform_api/clock.h"

namespace pelmo {

class SystemClock : public Clock {
  public:
    int64_t Now() override;
    int64_t NowMs() override;
    std::tm LocalTime(int64_t t) override;
    // ms <= 0 returns at once.
    void SleepMs(int64_t ms) override;
    void SleepMsUntil(int64_t ms, const std::function<bool()>& done) override;
};

}  // namespace pelmo
