// Image bytes per second that FTL_Download moves from a download handle
// into a virtual handset's flash, for one lane and for eight lanes at once,
// and for an image of which 40 % is fill in 1 MiB runs, and a download to a
// handset that already holds the image (whole, or but for 10 % of its
// blocks), each against the raw throughput of pseudo-terminal pairs moved by
// a plain copy loop in the same run; and the rate at three image sizes. Raw and download alternate
// in every round; each figure is the median round with the spread beside it. Prints figures;
// asserts nothing.
//
//   link_throughput [MiB per lane, default 64] [rounds, default 5] [lanes]
//
// With `lanes` (1 or 8) only that lane count's download/raw figure is taken.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/raw_pty_copy.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/sla/openssl_sla_library.h"
#include "platform/sla/sla_keys.h"
#include "sim/handset/flash_store.h"
#include "sim/handset/virtual_handset.h"

namespace {

using pelmo::bench::Clock;
using pelmo::bench::PrintFigure;
using pelmo::bench::RawThroughput;
using pelmo::bench::Rounds;
using pelmo::bench::Seconds;

// ---- FTL_Download into virtual handsets -------------------------------------

pelmo::OpenSslSlaLibrary* g_sla = nullptr;

int Sign(void*, const uint8_t* c, uint32_t len, uint8_t** answer, uint32_t* answerLen) {
    return g_sla->SlaEntry1(0, c, len, answer, answerLen);
}
int Release(void*, uint8_t* answer) {
    return g_sla->SlaEntry2(0, answer);
}

struct Bench {
    std::string folder;
    std::unique_ptr<pelmo::OpenSslSlaLibrary> sla;
    std::unique_ptr<pelmo::flashlib::SerialFlashLibrary> lib;
    pelmo::FtlDaHandle da = nullptr;
    pelmo::FtlAuthHandle auth = nullptr;
    pelmo::FtlDownloadHandle dl = nullptr;
    uint64_t imageBytes = 0;

    // `fillPercent` of the image is 0xFF in runs of 1 MiB, spread evenly.
    bool Setup(uint64_t bytes, int fillPercent, std::string& error) {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/pelmo-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return (error = "no temporary folder"), false;
        folder = pattern;
        // The private half goes to the signing library below, the public half into the
        // authentication file and each handset's profile, so the challenge is answered with the
        // matching key.
        if (!pelmo::sla::GenerateKeyPair(folder + "/sla.key", folder + "/sla.pub", &error))
            return false;
        if (pelmo::flashlib::WriteAuthFile(folder + "/model.auth", folder + "/sla.pub") != 0)
            return (error = "authentication file"), false;
        std::vector<uint8_t> daPayload(256 * 1024, 0xDA);
        if (pelmo::flashlib::WriteDaFile(folder + "/da.bin", "1.0.0.0", daPayload) != 0)
            return (error = "DA file"), false;
        sla = std::make_unique<pelmo::OpenSslSlaLibrary>(pelmo::SlaConfig{folder + "/sla.key"});
        g_sla = sla.get();

        pelmo::flashlib::SerialFlashLibraryConfig config;
        config.registryFolder = folder + "/registry";
        // Given in KiB and stored in bytes, so 64 becomes 65536. When the variable is not set, the
        // configuration keeps its default.
        if (const char* chunk = std::getenv("PELMO_BENCH_CHUNK_KIB"))
            config.link.bulk.chunk = uint32_t(std::strtoul(chunk, nullptr, 10)) * 1024;
        if (const char* window = std::getenv("PELMO_BENCH_WINDOW"))
            config.link.bulk.window = uint32_t(std::strtoul(window, nullptr, 10));
        lib = std::make_unique<pelmo::flashlib::SerialFlashLibrary>(config);
        lib->FTL_CreateDAHandle(&da);
        lib->FTL_CreateAuthHandle(&auth);
        lib->FTL_CreateDownloadHandle(&dl);
        if (lib->FTL_LoadDAFile(da, (folder + "/da.bin").c_str(), 1, 0) != 0 ||
            lib->FTL_LoadAuthFile(auth, (folder + "/model.auth").c_str()) != 0)
            return (error = "loading DA or authentication file"), false;

        // The scatter file lists a single region, which is why index 0 is used below to attach and
        // enable the image.
        std::ofstream(folder + "/scatter.txt") << "ANDROID 0x1000000\n";
        std::vector<uint8_t> image(static_cast<size_t>(bytes));
        uint32_t x = 12345;
        // A linear congruential generator that wraps at 32 bits, with a fixed seed for the same
        // image in every run. The byte comes from bits 16 to 23 because the lowest bits of such a
        // generator repeat after very few steps.
        for (auto& b : image) x = x * 1103515245 + 12345, b = uint8_t(x >> 16);
        constexpr uint64_t kRun = 1 << 20;
        // The step sets the share of fill: for 40 it is 1 MiB * 100 / 40 = 2.5 MiB, so runs start
        // at 0, 2.5 and 5 MiB and fill 1 MiB of each 2.5. A run that would pass the end is left
        // out. With 0 the loop ends before the division is reached.
        for (uint64_t at = 0; fillPercent > 0 && at + kRun <= bytes;
             at += kRun * 100 / uint64_t(fillPercent))
            std::memset(image.data() + at, 0xFF, kRun);
        // The unnamed stream closes at the end of this statement, so the whole image is on disk
        // before FTL_SetRegionFile is given its path.
        std::ofstream(folder + "/android.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        if (lib->FTL_LoadScatter(dl, (folder + "/scatter.txt").c_str(), "MT6589") != 0 ||
            lib->FTL_SetRegionFile(dl, 0, (folder + "/android.img").c_str()) != 0 ||
            lib->FTL_EnableRegion(dl, 0, 1) != 0)
            return (error = "download handle"), false;
        imageBytes = bytes;
        return true;
    }

    ~Bench() {
        // The library goes first because its registry lies in the folder removed next. The error
        // code keeps remove_all from throwing out of a destructor, and the folder name is empty if
        // mkdtemp failed.
        lib.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    pelmo::sim::HandsetProfile Profile(int i) const {
        pelmo::sim::HandsetProfile profile;
        profile.name = "bench" + std::to_string(i);
        profile.imei = "351234567890123";
        profile.slaPublicKeyPath = folder + "/sla.pub";
        profile.emmc.userSize = 1ull << 30;
        return profile;
    }

    // Plugs handset i and connects to it; null on failure.
    std::unique_ptr<pelmo::sim::VirtualHandset> Connected(int i, pelmo::FtlConnection& conn,
                                                          std::string& error) {
        static const std::atomic<int32_t> stop{0};
        pelmo::sim::HandsetOptions options{folder + "/registry", folder};
        auto handset = std::make_unique<pelmo::sim::VirtualHandset>(Profile(i), options);
        if (!handset->Plug(error)) return nullptr;
        pelmo::ConnectArg arg;
        arg.nBromStartCmdRetryCount = 1;
        arg.hAuth = auth;
        arg.hDA = da;
        arg.pfnSlaChallenge = Sign;
        arg.pfnSlaChallengeEnd = Release;
        pelmo::ConnectResult result;
        int rc = lib->FTL_ConnectTarget(uint8_t(handset->State().comNumber), &arg, &result, 0,
                                        &stop, &conn, 0);
        if (rc != 0) return (error = "connect failed: " + std::to_string(rc)), nullptr;
        return handset;
    }

    // Image bytes per second of a download to a handset that already holds
    // the image but for `changedPercent` % of its 1 MiB blocks; 0 on failure.
    double Reflash(int changedPercent, std::string& error) {
        pelmo::FtlConnection conn = nullptr;
        auto handset = Connected(0, conn, error);
        if (!handset) return 0;
        pelmo::DownloadArg arg;
        arg.hDownload = dl;
        if (int rc = lib->FTL_Download(conn, &arg, nullptr); rc != 0)
            return (error = "first download failed: " + std::to_string(rc)), 0;
        if (changedPercent > 0) {
            pelmo::sim::FlashStore flash;
            if (!flash.Open(handset->State().backingPath, true, error)) return 0;
            constexpr uint64_t kBlock = 1 << 20;
            const uint64_t blocks = imageBytes / kBlock;
            for (uint64_t b = 0; b < blocks; b += 100 / uint64_t(changedPercent)) {
                const std::vector<uint8_t> changed(16, uint8_t(b));
                if (!flash.Write(0x1000000 + b * kBlock + 4096, changed))
                    return (error = "changing the flash"), 0;
            }
        }
        auto t0 = Clock::now();
        int rc = lib->FTL_Download(conn, &arg, nullptr);
        double seconds = Seconds(t0, Clock::now());
        lib->FTL_DisconnectTarget(&conn);
        if (rc != 0) return (error = "download failed: " + std::to_string(rc)), 0;
        return double(imageBytes) / seconds;
    }

    // Aggregate image bytes per second of `lanes` downloads at once; 0 on
    // failure.
    double Download(int lanes, std::string& error) {
        std::vector<std::unique_ptr<pelmo::sim::VirtualHandset>> handsets;
        std::vector<pelmo::FtlConnection> conns(size_t(lanes), nullptr);
        for (int i = 0; i < lanes; ++i) {
            auto handset = Connected(i, conns[size_t(i)], error);
            if (!handset) return 0;
            handsets.push_back(std::move(handset));
        }
        std::barrier start(lanes + 1);
        std::vector<int> results(size_t(lanes), -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < lanes; ++i)
            threads.emplace_back([&, i] {
                pelmo::DownloadArg arg;
                arg.hDownload = dl;
                start.arrive_and_wait();
                results[size_t(i)] = lib->FTL_Download(conns[size_t(i)], &arg, nullptr);
            });
        start.arrive_and_wait();
        auto t0 = Clock::now();
        for (auto& t : threads) t.join();
        double seconds = Seconds(t0, Clock::now());
        for (auto& conn : conns) lib->FTL_DisconnectTarget(&conn);
        for (int rc : results)
            if (rc != 0) return (error = "download failed: " + std::to_string(rc)), 0;
        return double(imageBytes) * lanes / seconds;
    }
};

// RawThroughput reports failure only by returning 0 and leaves `error` empty, so an empty text is
// printed as a pseudo-terminal problem. Callers write `return Fail(...), 1`, where the comma drops
// the false and makes 1 the exit code.
bool Fail(const char* what, const std::string& error) {
    std::fprintf(stderr, "link_throughput: %s: %s\n", what,
                 error.empty() ? "pseudo-terminal" : error.c_str());
    return false;
}

// Download over raw of `lanes` lanes, raw first in every round.
bool Ratios(Bench& bench, int lanes, int rounds, Rounds& out, std::string& error) {
    for (int r = 0; r < rounds; ++r) {
        // The raw loop moves as many bytes per lane as the image has, so both rates cover the same
        // amount.
        double raw = RawThroughput(lanes, bench.imageBytes);
        double download = bench.Download(lanes, error);
        if (raw <= 0 || download <= 0) return false;
        out.values.push_back(download / raw);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;
    if (mib == 0 || mib > 4096 || rounds < 3 || rounds > 99 || argc > 4 ||
        (argc > 3 && only != 1 && only != 8)) {
        std::fprintf(stderr,
                     "usage: link_throughput [MiB per lane, 1..4096] [rounds, 3..99] [lanes, 1 "
                     "or 8]\n");
        return 2;
    }
    std::string error;
    {
        Bench bench;
        if (!bench.Setup(mib << 20, 0, error)) return Fail("setup", error), 1;
        for (int lanes : {1, 8}) {
            if (only != 0 && lanes != only) continue;
            Rounds ratio;
            if (!Ratios(bench, lanes, rounds, ratio, error)) return Fail("download", error), 1;
            PrintFigure("link " + std::to_string(lanes) + (lanes == 1 ? " lane" : " lanes") +
                            " download/raw",
                        ratio, "goal >= 0.9");
        }
    }
    if (only != 0) return 0;
    {
        // A handset that already holds the image: only what differs is sent,
        // and the whole region is still read back and checked.
        Bench bench;
        if (!bench.Setup(mib << 20, 0, error)) return Fail("setup", error), 1;
        for (int changed : {0, 10}) {
            Rounds ratio;
            for (int r = 0; r < rounds; ++r) {
                double raw = RawThroughput(1, bench.imageBytes);
                double reflash = bench.Reflash(changed, error);
                if (raw <= 0 || reflash <= 0) return Fail("reflash", error), 1;
                ratio.values.push_back(reflash / raw);
            }
            PrintFigure(changed == 0 ? "link reflash same image effective/raw"
                                     : "link reflash 10 % changed effective/raw",
                        ratio, changed == 0 ? "goal >= 5" : "goal >= 3");
        }
    }
    {
        // Image bytes over time: fill that is not sent counts as moved.
        Bench bench;
        if (!bench.Setup(mib << 20, 40, error)) return Fail("setup", error), 1;
        Rounds ratio;
        if (!Ratios(bench, 1, rounds, ratio, error)) return Fail("sparse download", error), 1;
        PrintFigure("link sparse image effective/raw", ratio, "goal >= 1.5");
    }
    {
        // The cost of a download grows with the image and nothing else.
        std::string line = "link MiB/s at 16, 64, 256 MiB:";
        for (uint64_t size : {16u, 64u, 256u}) {
            Bench bench;
            if (!bench.Setup(size << 20, 0, error)) return Fail("setup", error), 1;
            Rounds rate;
            for (int r = 0; r < 3; ++r) {
                double download = bench.Download(1, error);
                if (download <= 0) return Fail("download", error), 1;
                rate.values.push_back(download / double(1 << 20));
            }
            char figure[64];
            std::snprintf(figure, sizeof figure, " %.0f", rate.Median());
            line += figure;
            if (size != 256) line += ",";
        }
        std::printf("%s (info)\n", line.c_str());
    }
    return 0;
}
