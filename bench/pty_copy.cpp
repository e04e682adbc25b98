// The raw limit of bench/upgrade_e2e: `lanes` plain copy loops over
// pseudo-terminal pairs at once, `mib` MiB each. Prints the aggregate bytes
// per second and the writing sides' CPU nanoseconds per byte on one line.
//
//   pty_copy LANES MIB
#include <cstdio>
#include <cstdlib>

#include "bench/raw_pty_copy.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pty_copy LANES MIB\n");
        return 2;
    }
    const int lanes = std::atoi(argv[1]);
    const long mib = std::atol(argv[2]);
    if (lanes < 1 || lanes > 64 || mib < 1 || mib > 4096) {
        std::fprintf(stderr, "pty_copy: 1..64 lanes of 1..4096 MiB\n");
        return 2;
    }
    const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
    double writerCpu = 0;
    const double rate = pelmo::bench::RawThroughput(lanes, bytes, &writerCpu);
    if (rate <= 0) {
        std::fprintf(stderr, "pty_copy: no pseudo-terminal pair\n");
        return 1;
    }
    std::printf("%.0f %.4f\n", rate, writerCpu * 1e9 / (double(bytes) * lanes));
    return 0;
}
