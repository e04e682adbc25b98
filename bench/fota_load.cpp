// The FOTA image-set load of one lane (DownloadFromFota: query, transfer,
// byte-wise copy into the lane's table) against curl fetching the same
// files from the same FOTA server into files, in the same run; and the
// byte-wise read of a downloaded file against memcpy. Rounds alternate;
// each figure is the median round with the spread beside it. Prints
// figures; asserts nothing.
//
//   fota_load [MiB in the image set, default 96] [rounds, default 3]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "core/network/fota_routines.h"
#include "core/network/fota_signing.h"
#include "core/settings/settings.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/fota_wire.h"
#include "platform/fota/https_fota_client.h"
#include "platform/fota/https_transport.h"
#include "platform/os/system_clock.h"
#include "tests/core/network/fota_test_pki.h"
#include "tests/core/network/fota_test_server.h"
#include "tests/support/platform_guard.h"
#include "tests/support/pool_states.h"

namespace {

using Steady = std::chrono::steady_clock;
using nlohmann::json;
using namespace pelmo;
using bench::PrintFigure;
using bench::Rounds;

// The package folder, the server's package entry, the requests and the start of the version string
// are all built from this one value, so both sides of the comparison name the same package.
constexpr const char* kCuRef = "603-BENCH";
constexpr const char* kImei = "356938035643809";

// The steady clock cannot be set back or forward, so an adjustment of the system time during a
// round does not distort a figure.
double Seconds(Steady::time_point from) {
    return std::chrono::duration<double>(Steady::now() - from).count();
}

struct File {
    std::string name;
    size_t size;
};

// libcurl compares the returned byte count with what it handed over. fwrite counts items, hence
// the multiplication by `size`. A short write, as on a full disk, returns less, and the transfer
// then ends with an error instead of leaving a cut file that counts as fetched.
size_t OnBody(char* data, size_t size, size_t count, void* out) {
    return std::fwrite(data, size, count, static_cast<FILE*>(out)) * size;
}

// Fetches every file with a plain libcurl POST per file, signed as the
// client signs, each written to a file of `folder`. False on any failure.
bool CurlFetch(const std::string& baseUrl, const std::string& caFile,
               const std::vector<File>& files, const std::string& version,
               const std::string& folder) {
    fota::RequestSigner signer;
    signer.SetCallbacks(ToolFotaCallbacks());
    // One handle serves all files, so libcurl can keep the connection open between them and need
    // not pay for a TLS handshake per file.
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    bool ok = true;
    for (const File& file : files) {
        fota::FileRequest request;
        request.strImei = kImei;
        request.strCuRef = kCuRef;
        request.strVersion = version;
        request.strName = file.name;
        // Stamped as the client stamps it: the server refuses a replayed request.
        if (!fota::StampRequest(&request.nTime, &request.strNonce)) return false;
        // The signature is made over exactly these bytes, so the body must not change between here
        // and the transfer.
        std::string body = fota::EncodeFileRequest(request);
        std::string signature;
        uint32_t keyId = 0, clientId = 0;
        if (signer.Sign(body, &signature, &keyId, &clientId) != fota::kDone) return false;
        curl_slist* headers = nullptr;
        // An "Expect:" line without a value keeps libcurl from sending its own Expect header,
        // which could add a wait for a 100 response. curl_slist_append copies the text, so the
        // temporary strings may go.
        for (const std::string& line :
             {std::string("Content-Type: application/json"),
              std::string(fota::kSignatureHeader) + ": " + signature,
              std::string(fota::kKeyIdHeader) + ": " + std::to_string(keyId),
              std::string(fota::kClientIdHeader) + ": " + std::to_string(clientId),
              std::string("Expect:")})
            headers = curl_slist_append(headers, line.c_str());
        FILE* out = std::fopen((folder + "/" + file.name).c_str(), "wb");
        std::string url = baseUrl + fota::kFilePath;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps only the pointer, so `body` has to live until curl_easy_perform returns.
        // Setting this option also makes the request a POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
        long status = 0;
        // If the file could not be opened, the test of `out` stops the chain before anything is
        // transferred. The status is checked separately because libcurl reports CURLE_OK for an
        // HTTP error answer such as 404 too.
        ok = out && curl_easy_perform(curl) == CURLE_OK &&
             curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        if (out) std::fclose(out);
        curl_slist_free_all(headers);
        if (!ok) break;
    }
    curl_easy_cleanup(curl);
    return ok;
}

// One lane's cold load: a client with an empty session folder.
bool Load(const std::string& baseUrl, const std::string& caFile, const std::string& sessions,
          fota::HttpsFotaClient*& client, std::unique_ptr<fota::HttpsFotaClient>& owner) {
    std::filesystem::remove_all(sessions);
    fota::FotaClientConfig config;
    config.strBaseUrl = baseUrl;
    config.strCaFile = caFile;
    config.strSessionFolder = sessions;
    owner = std::make_unique<fota::HttpsFotaClient>(config);
    client = owner.get();
    if (client->FotaInitialize(&ToolFotaCallbacks(), 41, 1, 1) != FOTA_DONE ||
        client->FotaStart() != FOTA_DONE)
        return false;
    static SystemClock clock;
    Platform platform;
    platform.fota = client;
    platform.clock = &clock;
    test::PlatformGuard guard(platform);
    LaneAt(0).nStopSignal.store(0);
    LaneAt(0).nHandleIndex.store(0);
    ThePool()[0].nDlHandle.store(0);
    test::PutPoolEntry(0, PoolState::kLoading);
    return DownloadFromFota(kCuRef, 0, "V1", kImei) == 0;
}

// Bytes per second of the byte-wise read of file `index` through the
// client's interface, by the tool's own copy of a package file.
double ByteRead(FotaClient& client, int index, size_t size, std::vector<uint8_t>& out) {
    // Sized before the clock starts, so allocating and zeroing the buffer is not part of the rate.
    // From the second round on the size is unchanged and this does nothing.
    out.resize(size);
    auto t0 = Steady::now();
    // A rate of 0 stands for failure, and main tests for it. The cast to 32 bits loses nothing,
    // since the whole set is at most 2048 MiB.
    if (ReadFotaFileBytes(client, index, out.data(), static_cast<uint32_t>(size)) != 0) return 0;
    return double(size) / Seconds(t0);
}

double Memcpy(const std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
    to.resize(from.size());
    auto t0 = Steady::now();
    std::memcpy(to.data(), from.data(), from.size());
    // The empty statement claims to read memory through the pointer, so the compiler cannot drop a
    // copy whose result is not used otherwise.
    asm volatile("" : : "r"(to.data()) : "memory");
    return double(from.size()) / Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 96;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib < 8 || mib > 2048 || rounds < 3 || rounds > 99) {
        std::fprintf(stderr, "usage: fota_load [MiB in the set, 8..2048] [rounds, 3..99]\n");
        return 2;
    }
    test::TempFolder dir;
    const std::string root = dir.Path();
    std::string error;
    if (!test::MakeFotaKeyFolder(root + "/keys", 5000, 77) ||
        !test::MakeServerCertificate(root + "/cert.pem", root + "/key.pem") ||
        !LoadFotaSigningKeys(root + "/keys", &error)) {
        std::fprintf(stderr, "fota_load: keys: %s\n", error.c_str());
        return 1;
    }
    // A set shaped like a handset's: one large system image and smaller ones.
    const size_t total = mib << 20;
    std::vector<File> files = {{"K_scatter.txt", 200},     {"U_uboot.bin", 512 * 1024},
                               {"B_boot.img", total / 16}, {"X_secro.img", 256 * 1024},
                               {"L_logo.bin", total / 32}, {"C_custpack.img", total / 8}};
    size_t used = 0;
    for (const File& f : files) used += f.size;
    files.push_back({"Y_android.img", total - used});
    json names = json::array();
    std::mt19937 random(5);
    for (const File& f : files) {
        std::string bytes(f.size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        test::WriteBytes(root + "/packages/" + kCuRef + "/" + f.name, bytes);
        names.push_back(f.name);
    }
    const std::string version = std::string(kCuRef) + "-V2";
    json fota = {{"publicKeyList", root + "/keys/public/keys.json"},
                 {"packageFolder", root + "/packages"},
                 {"packages", json::array({{{"cuRef", kCuRef},
                                            {"version", version},
                                            {"fromVersions", {"V1"}},
                                            {"files", names}}})}};
    test::FotaTestServer server(root + "/cert.pem", root + "/key.pem");
    if (!server.Start(fota, root, &error)) {
        std::fprintf(stderr, "fota_load: server: %s\n", error.c_str());
        return 1;
    }
    TheSettings().bUpdateFromFota.store(1);
    std::filesystem::create_directories(root + "/curl");

    Rounds ratio, loadSeconds, curlSeconds, byteRate, copyRate;
    std::vector<uint8_t> read, copy;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Steady::now();
        if (!CurlFetch(server.BaseUrl(), root + "/cert.pem", files, version, root + "/curl")) {
            std::fprintf(stderr, "fota_load: curl fetch failed\n");
            return 1;
        }
        double curl = Seconds(t0);
        fota::HttpsFotaClient* client = nullptr;
        std::unique_ptr<fota::HttpsFotaClient> owner;
        t0 = Steady::now();
        if (!Load(server.BaseUrl(), root + "/cert.pem", root + "/sessions", client, owner)) {
            std::fprintf(stderr, "fota_load: DownloadFromFota failed\n");
            return 1;
        }
        double load = Seconds(t0);
        ratio.values.push_back(load / curl);
        loadSeconds.values.push_back(load);
        curlSeconds.values.push_back(curl);

        // The query of this thread is still answered: read the largest file.
        const int largest = static_cast<int>(files.size() - 1);
        double bytes = ByteRead(*client, largest, files.back().size, read);
        if (bytes <= 0) {
            std::fprintf(stderr, "fota_load: byte read failed\n");
            return 1;
        }
        byteRate.values.push_back(bytes / 1e6);
        copyRate.values.push_back(Memcpy(read, copy) / 1e6);
        FreeFotaFiles();
    }
    char beside[128];
    std::snprintf(beside, sizeof beside, "; load %.2f s, curl %.2f s for %llu MiB",
                  loadSeconds.Median(), curlSeconds.Median(), static_cast<unsigned long long>(mib));
    PrintFigure("fota load/transfer", ratio, "goal <= 1.3", beside);
    std::snprintf(beside, sizeof beside, "; memcpy %.0f MB/s", copyRate.Median());
    PrintFigure("fota byte read MB/s", byteRate, "goal >= 650", beside);
    UnloadFotaSigningKeys();
    return 0;
}
