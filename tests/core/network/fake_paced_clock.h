// A clock for waits on real network work: each sleep moves its time forward
// by the full amount but pauses the thread for at most 2 ms, so a 1000-second
// wait ends within seconds while a quick answer still arrives in time.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"

namespace pelmo::test {

class FakePacedClock : public FakeClock {
  public:
    void SleepMs(int64_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 2)));
        FakeClock::SleepMs(ms);
    }
};

}  // namespace pelmo::test
