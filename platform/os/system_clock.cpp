/*
 * Reports wall time as whole seconds or milliseconds since the Unix epoch, converts it to local
 * time, and offers a plain wait and one that can end early. No state is kept between calls.
 */
#include "platform/os/system_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelmo {

int64_t SystemClock::Now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm SystemClock::LocalTime(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    std::tm out{};
    localtime_r(&tt, &out);
    return out;
}

void SystemClock::SleepMs(int64_t ms) {
    if (ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SystemClock::SleepMsUntil(int64_t ms, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so it runs at least once even when ms is zero
    // or negative. After that it is polled about every millisecond.
    while (!done()) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    }
}

}  // namespace pelmo
