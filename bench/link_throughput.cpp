// Image bytes per second that FTL_Download moves from a download handle
// into a virtual handset's flash, for one lane and for eight lanes at once,
// each against the raw throughput of pseudo-terminal pairs moved by a plain
// copy loop in the same run. Prints ratios; asserts nothing.
//
//   link_throughput [MiB per lane, default 64]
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

#include "bench/raw_pty_copy.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/sla/openssl_sla_library.h"
#include "platform/sla/sla_keys.h"
#include "sim/handset/virtual_handset.h"

namespace {

using pelmo::bench::Clock;
using pelmo::bench::RawThroughput;
using pelmo::bench::Seconds;

// ---- FTL_Download into virtual handsets -------------------------------------

pelmo::OpenSslSlaLibrary* g_sla = nullptr;

int Sign(uint32_t arg, const uint8_t* c, uint32_t len, uint8_t** answer, uint32_t* answerLen) {
    return g_sla->SlaEntry1(arg & 0xFFFFFF, c, len, answer, answerLen);
}
int Release(uint32_t arg, uint8_t* answer) {
    return g_sla->SlaEntry2(arg, answer);
}

struct Bench {
    std::string folder;
    std::unique_ptr<pelmo::OpenSslSlaLibrary> sla;
    std::unique_ptr<pelmo::flashlib::SerialFlashLibrary> lib;
    pelmo::FtlDaHandle da = nullptr;
    pelmo::FtlAuthHandle auth = nullptr;
    pelmo::FtlDownloadHandle dl = nullptr;
    uint64_t imageBytes = 0;

    bool Setup(uint64_t bytes, std::string& error) {
        char pattern[] = "/tmp/pelmo-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return (error = "no temporary folder"), false;
        folder = pattern;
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

        std::ofstream(folder + "/scatter.txt") << "ANDROID 0x1000000\n";
        std::vector<uint8_t> image(static_cast<size_t>(bytes));
        uint32_t x = 12345;
        for (auto& b : image) x = x * 1103515245 + 12345, b = uint8_t(x >> 16);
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
        lib.reset();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    // Aggregate image bytes per second of `lanes` downloads at once; 0 on
    // failure.
    double Download(int lanes, std::string& error) {
        std::vector<std::unique_ptr<pelmo::sim::VirtualHandset>> handsets;
        std::vector<pelmo::FtlConnection> conns(size_t(lanes), nullptr);
        static const std::atomic<int32_t> stop{0};
        for (int i = 0; i < lanes; ++i) {
            pelmo::sim::HandsetProfile profile;
            profile.name = "bench" + std::to_string(i);
            profile.imei = "351234567890123";
            profile.slaPublicKeyPath = folder + "/sla.pub";
            profile.emmc.userSize = 1ull << 30;
            pelmo::sim::HandsetOptions options{folder + "/registry", folder};
            auto handset = std::make_unique<pelmo::sim::VirtualHandset>(profile, options);
            if (!handset->Plug(error)) return 0;
            pelmo::ConnectArg arg;
            arg.nBromStartCmdRetryCount = 1;
            arg.hAuth = auth;
            arg.hDA = da;
            arg.pfnSlaChallenge = Sign;
            arg.nSlaChallengeArg = uint32_t(i) << 24;
            arg.pfnSlaChallengeEnd = Release;
            pelmo::ConnectResult result;
            int rc = lib->FTL_ConnectTarget(uint8_t(handset->State().comNumber), &arg, &result, 0,
                                            &stop, &conns[size_t(i)], 0);
            if (rc != 0) return (error = "connect failed: " + std::to_string(rc)), 0;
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

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    if (mib == 0 || mib > 4096) {
        std::fprintf(stderr, "usage: link_throughput [MiB per lane, 1..4096]\n");
        return 2;
    }
    const uint64_t bytes = mib << 20;
    Bench bench;
    std::string error;
    if (!bench.Setup(bytes, error)) {
        std::fprintf(stderr, "link_throughput: %s\n", error.c_str());
        return 1;
    }
    // Raw and download alternate in each round, so that a change of load on
    // the machine hits both; the median round is reported.
    constexpr int kRounds = 3;
    std::printf("link image MiB per lane: %llu (info)\n", static_cast<unsigned long long>(mib));
    for (int lanes : {1, 8}) {
        struct Round {
            double raw, download;
        };
        std::vector<Round> rounds;
        for (int r = 0; r < kRounds; ++r) {
            double raw = RawThroughput(lanes, bytes);
            double download = bench.Download(lanes, error);
            if (raw <= 0 || download <= 0) {
                std::fprintf(stderr, "link_throughput: %d lanes: %s\n", lanes,
                             error.empty() ? "pseudo-terminal" : error.c_str());
                return 1;
            }
            rounds.push_back({raw, download});
        }
        std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) {
            return a.download / a.raw < b.download / b.raw;
        });
        const Round& median = rounds[kRounds / 2];
        // One figure a line, as every benchmark prints them.
        const char* name = lanes == 1 ? "link 1 lane" : "link 8 lanes";
        std::printf("%s download/raw: %.2f (info)\n", name, median.download / median.raw);
        std::printf("%s download/raw lowest round: %.2f (info)\n", name,
                    rounds.front().download / rounds.front().raw);
        std::printf("%s raw MB/s: %.1f (info)\n", name, median.raw / 1e6);
        std::printf("%s download MB/s: %.1f (info)\n", name, median.download / 1e6);
    }
    return 0;
}
