// The limit of the benchmarks: a plain copy loop over pseudo-terminal
// pairs, the way the flash library and a virtual handset use them.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace pelmo::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct PtyPair {
    int master = -1;
    int slave = -1;
    ~PtyPair() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

inline bool OpenPty(PtyPair& pair) {
    pair.master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (pair.master < 0 || ::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0)
        return false;
    struct termios tio {};
    ::tcgetattr(pair.master, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(pair.master, TCSANOW, &tio);
    pair.slave = ::open(::ptsname(pair.master), O_RDWR | O_NOCTTY);
    if (pair.slave < 0) return false;
    ::tcgetattr(pair.slave, &tio);
    ::cfmakeraw(&tio);
    return ::tcsetattr(pair.slave, TCSANOW, &tio) == 0;
}

// Writes `bytes` into the slave side (as the library does) while another
// thread reads them from the master side (as the handset does).
inline void CopyLoop(PtyPair& pair, uint64_t bytes) {
    std::thread reader([&] {
        std::vector<uint8_t> buffer(256 * 1024);
        uint64_t got = 0;
        while (got < bytes) {
            ssize_t n = ::read(pair.master, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += uint64_t(n);
        }
    });
    std::vector<uint8_t> buffer(256 * 1024, 0x5A);
    uint64_t sent = 0;
    while (sent < bytes) {
        size_t n = size_t(std::min<uint64_t>(buffer.size(), bytes - sent));
        ssize_t w = ::write(pair.slave, buffer.data(), n);
        if (w <= 0) break;
        sent += uint64_t(w);
    }
    reader.join();
}

// Aggregate bytes per second of `lanes` copy loops running at once.
inline double RawThroughput(int lanes, uint64_t bytesPerLane) {
    std::vector<PtyPair> pairs(static_cast<size_t>(lanes));
    for (auto& pair : pairs)
        if (!OpenPty(pair)) return 0;
    std::barrier start(lanes + 1);
    std::vector<std::thread> threads;
    for (auto& pair : pairs)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            CopyLoop(pair, bytesPerLane);
        });
    start.arrive_and_wait();
    auto t0 = Clock::now();
    for (auto& t : threads) t.join();
    return double(bytesPerLane) * lanes / Seconds(t0, Clock::now());
}

}  // namespace pelmo::bench
