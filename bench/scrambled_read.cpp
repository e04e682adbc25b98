// ReadScrambledFile of a 64 MiB image against a streaming inflate of the
// same file into a buffer of the known decoded size, in the same run. Rounds
// alternate; the figure is the median round with the spread beside it.
// Prints figures; asserts nothing.
//
//   scrambled_read [MiB decoded, default 64] [rounds, default 5]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "core/formats/scrambled_file.h"
#include "tests/support/temp_folder.h"

namespace {

using Steady = std::chrono::steady_clock;

double Seconds(Steady::time_point from) {
    return std::chrono::duration<double>(Steady::now() - from).count();
}

// The limit: read, unscramble and inflate piece by piece straight into a
// buffer whose size is known. 0 on failure.
double StreamingInflate(const std::string& path, size_t decoded) {
    auto t0 = Steady::now();
    std::unique_ptr<uint8_t[]> out(new uint8_t[decoded]);
    std::vector<uint8_t> in(256 * 1024);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    z_stream zs{};
    inflateInit(&zs);
    zs.next_out = out.get();
    zs.avail_out = static_cast<uInt>(decoded);
    int ret = Z_OK;
    while (ret == Z_OK) {
        size_t got = std::fread(in.data(), 1, in.size(), file);
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) in[i] ^= pelmo::kScrambleKey;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(got);
        ret = inflate(&zs, Z_NO_FLUSH);
    }
    inflateEnd(&zs);
    std::fclose(file);
    if (ret != Z_STREAM_END || zs.total_out != decoded) return 0;
    asm volatile("" : : "r"(out.get()) : "memory");
    return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || mib > 2048 || rounds < 3 || rounds > 99) {
        std::fprintf(stderr, "usage: scrambled_read [MiB, 1..2048] [rounds, 3..99]\n");
        return 2;
    }
    // Shaped like an image: code-like random bytes, text and runs of fill.
    const size_t size = mib << 20;
    std::vector<uint8_t> content(size);
    std::mt19937 random(3);
    const char* text = "ro.build.version=7.0 persist.sys.locale=en-US ";
    for (size_t at = 0; at < size;) {
        size_t n = std::min<size_t>(size - at, 64 * 1024);
        switch ((at >> 16) % 4) {
            case 0:
            case 1:
                for (size_t i = 0; i < n; ++i) content[at + i] = static_cast<uint8_t>(random());
                break;
            case 2:
                for (size_t i = 0; i < n; ++i) content[at + i] = uint8_t(text[(at + i) % 46]);
                break;
            default:
                std::memset(content.data() + at, 0xFF, n);
        }
        at += n;
    }
    std::vector<uint8_t> scrambled(pelmo::ScrambleRecordBound(size));
    uint64_t scrambledLength = 0;
    if (!pelmo::ScrambleRecord(content.data(), size, scrambled.data(), &scrambledLength)) {
        std::fprintf(stderr, "scrambled_read: cannot scramble\n");
        return 1;
    }
    scrambled.resize(scrambledLength);
    pelmo::test::TempFolder folder;
    const std::string path = folder.Write("image.bin", scrambled);

    pelmo::bench::Rounds ratio;
    for (int r = 0; r < rounds; ++r) {
        double limit = StreamingInflate(path, size);
        auto t0 = Steady::now();
        size_t length = 0;
        std::unique_ptr<uint8_t[]> read = pelmo::ReadScrambledFile(path, &length);
        double seconds = Seconds(t0);
        if (limit <= 0 || !read || length != size ||
            std::memcmp(read.get(), content.data(), size) != 0) {
            std::fprintf(stderr, "scrambled_read: decoding failed\n");
            return 1;
        }
        ratio.values.push_back(seconds / limit);
    }
    pelmo::bench::PrintFigure("scrambled read/inflate", ratio, "goal <= 1.05");
    return 0;
}
