// A clock whose sleeps return at once and move its time forward, so a test
// runs a 30-second or one-hour wait in microseconds. Thread-safe.
#pragma once

#include <atomic>
#include <ctime>
#include <thread>

#include "core/platform_api/clock.h"

namespace pelmo::test {

class FakeClock : public Clock {
public:
    explicit FakeClock(int64_t startMs = 1700000000000LL) : m_ms(startMs) {}

    int64_t Now() override { return m_ms.load() / 1000; }
    int64_t NowMs() override { return m_ms.load(); }
    std::tm LocalTime(int64_t t) override {
        time_t tt = static_cast<time_t>(t);
        std::tm out{};
        gmtime_r(&tt, &out);  // tests read times as UTC
        return out;
    }
    void SleepMs(int64_t ms) override {
        m_sleeps.fetch_add(1);
        m_ms.fetch_add(ms);
        std::this_thread::yield();
    }

    void Advance(int64_t ms) { m_ms.fetch_add(ms); }
    void SetMs(int64_t ms) { m_ms.store(ms); }
    long Sleeps() const { return m_sleeps.load(); }

private:
    std::atomic<int64_t> m_ms;
    std::atomic<long> m_sleeps{0};
};

}  // namespace pelmo::test
