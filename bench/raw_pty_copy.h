// The limit of the benchmarks: a plain copy loop over pseudo-terminal
// pairs, the way the flash library and a virtual handset use them.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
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

// CPU seconds the calling thread has used so far.
inline double ThreadCpuSeconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Writes `bytes` into the slave side (as the library does) while another
// thread reads them from the master side (as the handset does). Returns the
// CPU seconds of the writing side.
inline double CopyLoop(PtyPair& pair, uint64_t bytes) {
    std::thread reader([&] {
        std::vector<uint8_t> buffer(256 * 1024);
        uint64_t got = 0;
        while (got < bytes) {
            ssize_t n = ::read(pair.master, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += uint64_t(n);
        }
    });
    const double cpu0 = ThreadCpuSeconds();
    std::vector<uint8_t> buffer(256 * 1024, 0x5A);
    uint64_t sent = 0;
    while (sent < bytes) {
        size_t n = size_t(std::min<uint64_t>(buffer.size(), bytes - sent));
        ssize_t w = ::write(pair.slave, buffer.data(), n);
        if (w <= 0) break;
        sent += uint64_t(w);
    }
    const double writerCpu = ThreadCpuSeconds() - cpu0;
    reader.join();
    return writerCpu;
}

// Aggregate bytes per second of `lanes` copy loops running at once; the
// writing sides' CPU seconds, summed, into *writerCpu when given.
inline double RawThroughput(int lanes, uint64_t bytesPerLane, double* writerCpu = nullptr) {
    std::vector<PtyPair> pairs(static_cast<size_t>(lanes));
    for (auto& pair : pairs)
        if (!OpenPty(pair)) return 0;
    std::barrier start(lanes + 1);
    std::vector<std::thread> threads;
    std::vector<double> cpu(pairs.size(), 0.0);
    for (size_t i = 0; i < pairs.size(); ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            cpu[i] = CopyLoop(pairs[i], bytesPerLane);
        });
    start.arrive_and_wait();
    auto t0 = Clock::now();
    for (auto& t : threads) t.join();
    const double rate = double(bytesPerLane) * lanes / Seconds(t0, Clock::now());
    if (writerCpu != nullptr) {
        *writerCpu = 0;
        for (double c : cpu) *writerCpu += c;
    }
    return rate;
}

}  // namespace pelmo::bench
