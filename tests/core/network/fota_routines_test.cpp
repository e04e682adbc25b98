// The tool's FOTA routines against the real client and the FOTA routes on a
// loopback HTTPS server.
#include "core/network/fota_routines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "core/network/fota_signing.h"
#include "core/settings/settings.h"
#include "fake_paced_clock.h"
#include "fota_test_pki.h"
#include "fota_test_server.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/fota_wire.h"
#include "platform/fota/https_fota_client.h"
#include "platform/fota/https_transport.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fuse_failing_disk.h"
#include "tests/support/platform_guard.h"
#include "tests/support/small_filesystem.h"
#include "tests/support/pool_states.h"

namespace pelmo {
namespace {

using nlohmann::json;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

constexpr const char* kImei = "356938035643809";

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// The server's certificate and the CA file the client trusts, by name in
// the PKI folder.
struct Tls {
    std::string strCert = "cert.pem";
    std::string strKey = "key.pem";
    std::string strClientCa = "cert.pem";
};

// Keys and certificate are made once for the whole binary.
class FotaRoutinesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_pki = new TempFolder;
        ASSERT_TRUE(test::MakeFotaKeyFolder(s_pki->Path() + "/keys", 5000, 77));
        ASSERT_TRUE(test::MakeFotaKeyFolder(s_pki->Path() + "/other", 6000, 77));
        ASSERT_TRUE(
            test::MakeServerCertificate(s_pki->Path() + "/cert.pem", s_pki->Path() + "/key.pem"));
        // Trusted (it is its own CA) but made out to another host.
        ASSERT_TRUE(test::MakeServerCertificate(s_pki->Path() + "/other-host.pem",
                                                s_pki->Path() + "/other-host.key",
                                                "DNS:fota.other.example"));
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(LoadFotaSigningKeys(s_pki->Path() + "/keys", &error)) << error;
        TheSettings().bUpdateFromFota.store(1);
        for (int n = 0; n < TheSlots().Size(); ++n) {
            LaneAt(n).nStopSignal.store(0);
            LaneAt(n).nHandleIndex.store(n);
            LaneAt(n).strAvailableVer.Clear();
            ThePool()[n].nDlHandle.store(n);
            test::PutPoolEntry(n, PoolState::kLoading);
        }
        FreeFotaFiles();
    }
    void TearDown() override {
        m_guard.reset();
        m_client.reset();
        m_server.reset();
        FreeFotaFiles();
        UnloadFotaSigningKeys();
    }

    std::string PackageDir(const std::string& cuRef) const {
        return m_dir.Path() + "/packages/" + cuRef;
    }
    // Writes the files of a package and returns its config entry.
    json Package(const std::string& cuRef,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 json faults = json()) {
        json names = json::array();
        for (auto& [name, bytes] : files) {
            WriteBytes(PackageDir(cuRef) + "/" + name, bytes);
            names.push_back(name);
        }
        json p = {{"cuRef", cuRef},
                  {"version", cuRef + "-V2"},
                  {"fromVersions", {"V1"}},
                  {"files", names}};
        if (!faults.is_null()) p["faults"] = faults;
        return p;
    }

    // A quick answer arrives within the paced clock's waits; a test of a wait
    // that runs out uses the instant clock.
    void StartAll(const json& packages, const std::string& keySet = "keys", Clock* clock = nullptr,
                  const Tls& tls = Tls{}) {
        json fota = {{"publicKeyList", s_pki->Path() + "/" + keySet + "/public/keys.json"},
                     {"packageFolder", m_dir.Path() + "/packages"},
                     {"packages", packages}};
        m_server = std::make_unique<test::FotaTestServer>(s_pki->Path() + "/" + tls.strCert,
                                                          s_pki->Path() + "/" + tls.strKey);
        std::string error;
        ASSERT_TRUE(m_server->Start(fota, m_dir.Path(), &error)) << error;
        fota::FotaClientConfig config;
        config.strBaseUrl = m_server->BaseUrl();
        config.strCaFile = s_pki->Path() + "/" + tls.strClientCa;
        config.strSessionFolder =
            m_sessionRoot.empty() ? m_dir.Path() + "/sessions" : m_sessionRoot;
        config.nStallSeconds = 2;
        config.nSplitAboveBytes = m_ranges.nSplitAboveBytes;
        config.nRangeBytes = m_ranges.nRangeBytes;
        m_client = std::make_unique<fota::HttpsFotaClient>(config);
        ASSERT_EQ(m_client->FotaInitialize(&ToolFotaCallbacks(), 41, 1, 1), FOTA_DONE);
        ASSERT_EQ(m_client->FotaStart(), FOTA_DONE);
        Platform platform;
        platform.fota = m_client.get();
        platform.clock = clock != nullptr ? clock : &m_clock;
        m_guard = std::make_unique<test::PlatformGuard>(platform);
    }

    // Ends the server, the client and the tables of a StartAll, for another.
    void Restart() {
        m_guard.reset();
        m_client.reset();
        m_server.reset();
        FreeFotaFiles();
    }

    void ExpectTableHolds(int entry,
                          const std::vector<std::pair<std::string, std::string>>& files) {
        ASSERT_LE(files.size(), static_cast<size_t>(kFotaFileCount));
        for (size_t i = 0; i < files.size(); ++i) {
            const FotaFile& f = g_FotaFiles[entry][i];
            EXPECT_EQ(f.strName, files[i].first);
            ASSERT_EQ(f.nSize, files[i].second.size());
            ASSERT_NE(f.pData, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.pData.get()), f.nSize),
                      files[i].second)
                << files[i].first;
        }
    }

    static TempFolder* s_pki;
    TempFolder m_dir;
    std::string m_sessionRoot;        // empty: <m_dir>/sessions
    fota::FotaClientConfig m_ranges;  // only its range sizes are used
    test::FakePacedClock m_clock;
    test::FakeClock m_instantClock;
    std::unique_ptr<test::FotaTestServer> m_server;
    std::unique_ptr<fota::HttpsFotaClient> m_client;
    std::unique_ptr<test::PlatformGuard> m_guard;
};

TempFolder* FotaRoutinesTest::s_pki = nullptr;

TEST_F(FotaRoutinesTest, QueryGivesThePackageVersion) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}})}));
    EXPECT_EQ(QueryFotaVersion("603-ABC", 2, "V1", kImei), 0);
    EXPECT_EQ(LaneAt(2).strAvailableVer.Get(), "603-ABC-V2");
    EXPECT_EQ(LaneAt(2).strStatus.Get(), "Getting SW Version From FOTA...");
}

TEST_F(FotaRoutinesTest, RefusalsOfTheServerBecomeClientCodes) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}}),
                          Package("BUSY-1", {{"U_uboot.bin", "u"}}, {{"answerCode", 1008}})}));
    EXPECT_EQ(QueryFotaVersion("999-ZZZ", 0, "V1", kImei), 21006);
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V0", kImei), 21006);  // no package from V0
    EXPECT_EQ(QueryFotaVersion("BUSY-1", 0, "V1", kImei), 21008);
    EXPECT_EQ(DownloadFromFota("999-ZZZ", 0, "V1", kImei), 21006);
}

TEST_F(FotaRoutinesTest, SignatureOfUnknownKeysIsRefused) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}})}), "other");
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 21039);
}

// A signed request captured on the wire cannot be sent again, nor one made
// long ago: the time and nonce are inside the signed bytes.
TEST_F(FotaRoutinesTest, ReplayedOrOldSignedRequestsAreRefused) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}})}));
    fota::TransportConfig transport;
    transport.strBaseUrl = m_server->BaseUrl();
    transport.strCaFile = s_pki->Path() + "/cert.pem";
    fota::RequestSigner signer;
    signer.SetCallbacks(ToolFotaCallbacks());
    std::atomic<bool> cancel{false};
    auto post = [&](const fota::QueryRequest& request) {
        std::string answer;
        return fota::SignedPostForText(transport, signer, fota::kQueryPath,
                                       fota::EncodeQueryRequest(request), cancel, &answer);
    };
    fota::QueryRequest request{0, "", kImei, "FIRMWARE", "603-ABC", "V1", 4, 1010};
    ASSERT_TRUE(fota::StampRequest(&request.nTime, &request.strNonce));
    EXPECT_EQ(post(request), FOTA_DONE);
    EXPECT_EQ(post(request), 1039) << "the same signed request twice";

    fota::QueryRequest old = request;
    ASSERT_TRUE(fota::StampRequest(&old.nTime, &old.strNonce));
    // Far past the five minutes: the server reads its clock a moment after
    // the stamp, and on a busy machine that moment can be seconds.
    old.nTime -= 600;
    EXPECT_EQ(post(old), 1039) << "older than 5 minutes";
    fota::QueryRequest ahead = request;
    ASSERT_TRUE(fota::StampRequest(&ahead.nTime, &ahead.strNonce));
    ahead.nTime += 600;
    EXPECT_EQ(post(ahead), 1039) << "dated ahead";
    fota::QueryRequest fresh = request;
    ASSERT_TRUE(fota::StampRequest(&fresh.nTime, &fresh.strNonce));
    EXPECT_EQ(post(fresh), FOTA_DONE);
    // The client itself makes every request new.
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 0);
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 0);
}

// Every TLS fault of the FOTA transport ends the query and the download
// with the client's connection code, before any signed request is sent.
TEST_F(FotaRoutinesTest, TlsFaultsOfTheTransportAreConnectionFailures) {
    struct Case {
        const char* what;
        Tls tls;
    };
    const Case cases[] = {
        {"host name mismatch", {"other-host.pem", "other-host.key", "other-host.pem"}},
        {"unknown CA", {"cert.pem", "key.pem", "other-host.pem"}},
        {"CA file missing", {"cert.pem", "key.pem", "missing.pem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_guard.reset();
        m_client.reset();
        m_server.reset();
        StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}})}), "keys", nullptr, c.tls);
        EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 21004);
        EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 21004);
        EXPECT_EQ(g_FotaFiles[0][0].pData, nullptr);
    }
}

TEST_F(FotaRoutinesTest, RequestsAreRefusedWithoutKeys) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}})}));
    UnloadFotaSigningKeys();
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 21040);
}

TEST_F(FotaRoutinesTest, AnAnswerThatNeverComesTimesOut) {
    // The server holds the answer as long as it can (until it stops): on a
    // busy machine too, the wait of the instant clock ends before it.
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}}, {{"answerDelayMs", 120000}})}),
             "keys", &m_instantClock);
    int64_t before = m_instantClock.Now();
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 21001);
    EXPECT_GT(m_instantClock.Now() - before, 1000);
    EXPECT_LE(m_instantClock.Now() - before, 1001);
}

TEST_F(FotaRoutinesTest, DownloadFillsTheEntryTableAndTheImageFields) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"K_scatter.txt", "PRELOADER 0x0\n"},
        {"U_uboot.bin", RandomBytes(100000, 1)},
        {"B_boot.img", ""},  // an empty file
        {"x_secro.img", RandomBytes(777, 2)},
        {"Y_android.img", RandomBytes(1 << 20, 3)},
        {"Z_notes.txt", "no field"},
    };
    StartAll(json::array({Package("603-ABC", files)}));
    Lane& slot = LaneAt(3);
    slot.strLogo.Set("ftp://old_logo");
    ASSERT_EQ(DownloadFromFota("603-ABC", 3, "V1", kImei), 0);
    ExpectTableHolds(3, files);
    EXPECT_EQ(slot.strScatter.Get(), "ftp://K_scatter.txt");
    EXPECT_EQ(slot.strUboot.Get(), "ftp://U_uboot.bin");
    EXPECT_EQ(slot.strBootimg.Get(), "ftp://B_boot.img");
    EXPECT_EQ(slot.strSecRO.Get(), "ftp://x_secro.img");
    EXPECT_EQ(slot.strSecROName.Get(), "x_secro.img");
    EXPECT_EQ(slot.strAndroid.Get(), "ftp://Y_android.img");
    EXPECT_EQ(slot.strLogo.Get(), "");
    EXPECT_EQ(slot.strAvailableVer.Get(), "603-ABC-V2");
    EXPECT_EQ(ThePool()[3].strAvailableVer.Get(), "603-ABC-V2");
    EXPECT_EQ(slot.nProgress.load(), 100);

    // The flash library reads them back through the callbacks.
    uint32_t length = 0;
    void* arg = reinterpret_cast<void*>(intptr_t{3});
    ASSERT_EQ(OnRemoteFileLength("ftp://Y_android.img", &length, arg), 0);
    std::string read(length, '\0');
    ASSERT_EQ(OnRemoteFileRead("ftp://Y_android.img", reinterpret_cast<uint8_t*>(read.data()),
                               length, arg),
              0);
    EXPECT_EQ(read, files[4].second);

    // A second run finds the verified session on disk and copies at once.
    FreeFotaFiles();
    ASSERT_EQ(DownloadFromFota("603-ABC", 3, "V1", kImei), 0);
    ExpectTableHolds(3, files);
}

TEST_F(FotaRoutinesTest, SessionsAreListedAndDeleted) {
    StartAll(json::array(
        {Package("603-ABC", {{"U_uboot.bin", "u"}}), Package("700-XYZ", {{"U_uboot.bin", "v"}})}));
    ASSERT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 0);
    ASSERT_EQ(DownloadFromFota("700-XYZ", 1, "V1", kImei), 0);

    int32_t count = 0;
    FotaResult* sessions = nullptr;
    ASSERT_EQ(m_client->FotaListSessions(&count, &sessions), FOTA_DONE);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(sessions[0].pHandset->strCuRef, "603-ABC");
    EXPECT_STREQ(sessions[0].pPackage->strVersionName, "603-ABC-V2");
    EXPECT_STREQ(sessions[1].pHandset->strCuRef, "700-XYZ");

    ASSERT_EQ(m_client->FotaDeleteSession(&sessions[0]), FOTA_DONE);
    int32_t state = 0;
    WaitFotaState(&state);
    EXPECT_EQ(state, FOTA_DONE);
    FotaResult stranger;
    EXPECT_NE(m_client->FotaDeleteSession(&stranger), FOTA_DONE);

    ASSERT_EQ(m_client->FotaListSessions(&count, &sessions), FOTA_DONE);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(sessions[0].pHandset->strCuRef, "700-XYZ");
}

TEST_F(FotaRoutinesTest, StopDuringTheTransferEndsWithoutTouchingTheLane) {
    StartAll(json::array({Package("603-ABC", {{"Y_android.img", RandomBytes(1 << 20, 4)}},
                                  {{"bytesPerSecond", 65536}})}));
    Lane& slot = LaneAt(0);
    slot.strAndroid.Set("previous");
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        for (int i = 0; i < 20000 && !done.load(); ++i) {
            if (slot.strStatus.Get().rfind("Download data from Fota server", 0) == 0) {
                slot.nStopSignal.store(STOP_SIGNAL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int rc = DownloadFromFota("603-ABC", 0, "V1", kImei);
    done.store(true);
    stopper.join();
    EXPECT_EQ(rc, 10002);
    EXPECT_EQ(slot.strAndroid.Get(), "previous");
    EXPECT_EQ(g_FotaFiles[0][0].pData, nullptr);
}

TEST_F(FotaRoutinesTest, MoreFilesThanTheTableHoldsIsAnError) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFotaFileCount + 1; ++i)
        files.emplace_back("T_file" + std::to_string(100 + i), std::to_string(i));
    StartAll(json::array({Package("603-ABC", files)}));
    LaneAt(0).strImageT.Set("previous");
    EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 21030);
    EXPECT_EQ(LaneAt(0).strImageT.Get(), "previous");

    // Exactly 25 fit.
    files.pop_back();
    TempFolder other;
    m_guard.reset();
    m_client.reset();
    m_server.reset();
    std::filesystem::remove_all(PackageDir("603-ABC"));
    StartAll(json::array({Package("603-ABC", files)}));
    ASSERT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 0);
    ExpectTableHolds(0, files);
}

TEST_F(FotaRoutinesTest, FileNamesThatAreNotPlainAreRefused) {
    WriteBytes(PackageDir("603-ABC") + "/a.bin", "a");
    struct Case {
        std::string name;
        int code;
    };
    std::vector<Case> cases = {{"../U_evil", 30014},
                               {"U/evil", 30014},
                               {".U_hidden", 30014},
                               {"..", 30014},
                               {std::string(256, 'U'), 30004}};
    json packages = json::array();
    for (size_t i = 0; i < cases.size(); ++i)
        packages.push_back({{"cuRef", "BAD-" + std::to_string(i)},
                            {"version", "V2"},
                            {"folder", "603-ABC"},
                            {"files", {{{"name", cases[i].name}, {"path", "a.bin"}}}}});
    StartAll(packages);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(DownloadFromFota("BAD-" + std::to_string(i), 0, "V1", kImei), cases[i].code)
            << cases[i].name;
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() + "/U_evil"));
}

TEST_F(FotaRoutinesTest, AFileWhoseHashDoesNotMatchIsNotHandedOut) {
    StartAll(json::array(
        {Package("603-ABC", {{"U_uboot.bin", RandomBytes(5000, 5)}, {"B_boot.img", ""}},
                 {{"corruptFiles", {"U_uboot.bin"}}}),
         Package("700-XYZ", {{"B_boot.img", ""}}, {{"corruptFiles", {"B_boot.img"}}})}));
    EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 21018);
    EXPECT_EQ(DownloadFromFota("700-XYZ", 0, "V1", kImei), 21018);
    EXPECT_EQ(g_FotaFiles[0][0].pData, nullptr);
}

// The client never takes more than the answer announced for a file: the
// transfer is cut at the announced size and nothing is handed out.
TEST_F(FotaRoutinesTest, ABodyLongerThanAnnouncedIsRefused) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", RandomBytes(5000, 6)}},
                                  {{"longerFiles", {"U_uboot.bin"}}})}));
    EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 21018);
    EXPECT_EQ(g_FotaFiles[0][0].pData, nullptr);
    // No partial or oversized file is left in the session.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(m_dir.Path() + "/sessions", ec)) {
        EXPECT_NE(entry.path().filename().string(), "U_uboot.bin") << entry.path();
        EXPECT_EQ(entry.path().filename().string().rfind(".part-", 0), std::string::npos)
            << entry.path();
    }
}

// A session folder on a disk that runs full or fails in the middle of the
// file: the download ends with the client's code for that failure, and no
// part of the file is left behind.
class FotaBrokenDiskTest : public FotaRoutinesTest {
  protected:
    void ExpectRefusedAndNothingLeft(const std::string& root, int32_t code) {
        m_sessionRoot = root + "/sessions";
        StartAll(json::array({Package("603-ABC", {{"Y_android.img", RandomBytes(400000, 8)}})}));
        EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), code);
        EXPECT_EQ(g_FotaFiles[0][0].pData, nullptr);
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(m_sessionRoot, ec)) {
            EXPECT_NE(entry.path().filename().string(), "Y_android.img") << entry.path();
            EXPECT_EQ(entry.path().filename().string().rfind(".part-", 0), std::string::npos)
                << entry.path();
        }
        m_guard.reset();
        m_client.reset();
    }
};

TEST_F(FotaBrokenDiskTest, FullDisk) {
    test::FullDisk disk(128 * 1024);
    if (!disk.Ok()) GTEST_SKIP() << disk.Why();
    ExpectRefusedAndNothingLeft(disk.Path(), 30003);
}

TEST_F(FotaBrokenDiskTest, WritesFailWithEio) {
    test::FuseFailingDisk disk;
    if (!disk.Ok()) GTEST_SKIP() << disk.Why();
    disk.FailWritesAfter(100000);
    ExpectRefusedAndNothingLeft(disk.Path(), 30007);
}

// Large files travel in ranges side by side (the last one shorter) and are
// put together in place; from a server that answers a range with the whole
// file, or refuses a request for one, the file comes whole. Either way the
// table holds the exact bytes.
TEST_F(FotaRoutinesTest, LargeFilesArriveInRangesAndAreReassembled) {
    m_ranges.nSplitAboveBytes = 50000;
    m_ranges.nRangeBytes = 9973;
    std::vector<std::pair<std::string, std::string>> files = {
        {"K_scatter.txt", "scatter"},
        {"Y_android.img", RandomBytes(200003, 15)},
        {"U_uboot.bin", RandomBytes(50000, 16)},        // not above the bound: whole
        {"C_custpack.img", RandomBytes(9973 * 7, 17)},  // ranges of equal size
        {"B_boot.img", ""}};
    const std::pair<const char*, json> servers[] = {
        {"serves", json::object()},
        {"ignores", {{"ignoreRanges", true}}},
        {"refuses", {{"refuseRanges", true}}},
    };
    for (const auto& [name, faults] : servers) {
        SCOPED_TRACE(std::string("the server ") + name + " ranges");
        Restart();
        m_sessionRoot = m_dir.Path() + "/" + name;
        StartAll(json::array({Package("603-ABC", files, faults)}));
        ASSERT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 0);
        ExpectTableHolds(0, files);
        // Nothing but the files and the manifest is left in the session.
        size_t entries = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_sessionRoot)) {
            if (entry.is_directory()) continue;
            ++entries;
            EXPECT_EQ(entry.path().filename().string().rfind(".part-", 0), std::string::npos)
                << entry.path();
        }
        EXPECT_EQ(entries, files.size() + 1);
    }
}

// A file cut into ranges is checked as a whole: a changed byte in any range,
// or a file on the server that is not the size the answer gave, hands out
// nothing and leaves no part behind.
TEST_F(FotaRoutinesTest, AFileInRangesThatDoesNotMatchIsNotHandedOut) {
    m_ranges.nSplitAboveBytes = 20000;
    m_ranges.nRangeBytes = 8192;
    struct Case {
        const char* name;
        json faults;
        int code;
    } cases[] = {
        {"first byte changed", {{"corruptFiles", {"Y_android.img"}}}, 21018},
        // Its ranges do not name the size the answer gave: fetched whole.
        {"longer than announced", {{"longerFiles", {"Y_android.img"}}}, 21018},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        m_sessionRoot = m_dir.Path() + "/" + c.name;
        StartAll(json::array(
            {Package("603-ABC", {{"Y_android.img", RandomBytes(60000, 18)}}, c.faults)}));
        EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), c.code);
        EXPECT_EQ(g_FotaFiles[0][0].pData, nullptr);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_sessionRoot)) {
            EXPECT_NE(entry.path().filename().string(), "Y_android.img") << entry.path();
            EXPECT_EQ(entry.path().filename().string().rfind(".part-", 0), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(FotaRoutinesTest, AStalledTransferEndsWithANetworkCode) {
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", RandomBytes(50000, 6)}},
                                  {{"stallAfterBytes", 10000}, {"stallMs", 3000}})}));
    EXPECT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 21035);
}

TEST_F(FotaRoutinesTest, TwoLanesWithDifferentReferencesDownloadAtOnce) {
    std::vector<std::pair<std::string, std::string>> a = {{"U_uboot.bin", RandomBytes(200000, 7)},
                                                          {"Y_android.img", RandomBytes(90000, 8)}};
    std::vector<std::pair<std::string, std::string>> b = {{"U_uboot.bin", RandomBytes(150000, 9)},
                                                          {"L_logo.bin", RandomBytes(3000, 10)}};
    StartAll(json::array({Package("603-ABC", a, {{"bytesPerSecond", 1 << 20}}),
                          Package("700-XYZ", b, {{"bytesPerSecond", 1 << 20}})}));
    int rcA = -1, rcB = -1;
    std::thread laneA([&] { rcA = DownloadFromFota("603-ABC", 4, "V1", kImei); });
    std::thread laneB([&] { rcB = DownloadFromFota("700-XYZ", 5, "V1", kImei); });
    laneA.join();
    laneB.join();
    EXPECT_EQ(rcA, 0);
    EXPECT_EQ(rcB, 0);
    ExpectTableHolds(4, a);
    ExpectTableHolds(5, b);
    EXPECT_EQ(LaneAt(4).strAvailableVer.Get(), "603-ABC-V2");
    EXPECT_EQ(LaneAt(5).strAvailableVer.Get(), "700-XYZ-V2");
}

// The byte reader keeps its place across the windows it lets go of, keeps
// the verified bytes when the session goes away under it, and refuses to
// read past the end; a new first byte starts over; a file changed since it
// was checked is checked again.
TEST_F(FotaRoutinesTest, ByteReadsFollowTheFileAndOutliveItsSession) {
    const std::string big = RandomBytes((9 << 20) + 3, 11);
    StartAll(json::array({Package("603-ABC", {{"Y_android.img", big}, {"U_uboot.bin", "ab"}})}));
    ASSERT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 0);

    EXPECT_EQ(m_client->FotaReadFileFirstByte(1), 'a');
    EXPECT_EQ(m_client->FotaReadFileFirstByte(0), static_cast<uint8_t>(big[0]));
    EXPECT_EQ(m_client->FotaReadFileNextByte(), static_cast<uint8_t>(big[1]));
    EXPECT_EQ(m_client->FotaReadFileFirstByte(1), 'a');  // starts over
    EXPECT_EQ(m_client->FotaReadFileNextByte(), 'b');
    EXPECT_EQ(m_client->FotaReadFileNextByte(), fota::kBadUsage);

    // A file changed in place after it was checked is checked again.
    const std::string session = m_dir.Path() + "/sessions";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session)) {
        if (entry.path().filename() != "U_uboot.bin") continue;
        WriteBytes(entry.path().string(), "ax");
        std::filesystem::last_write_time(
            entry.path(), std::filesystem::last_write_time(entry.path()) + std::chrono::seconds(5));
    }
    EXPECT_EQ(m_client->FotaReadFileFirstByte(1), fota::kBadCheckSum);

    std::string back(big.size(), '\0');
    back[0] = static_cast<char>(m_client->FotaReadFileFirstByte(0));
    size_t at = 1;
    for (; at < big.size() / 2; ++at)
        back[at] = static_cast<char>(m_client->FotaReadFileNextByte());
    std::filesystem::remove_all(m_dir.Path() + "/sessions");
    for (; at < big.size(); ++at) back[at] = static_cast<char>(m_client->FotaReadFileNextByte());
    EXPECT_TRUE(back == big);
    EXPECT_EQ(m_client->FotaReadFileNextByte(), fota::kBadUsage);
    EXPECT_EQ(m_client->FotaReadFileFirstByte(0), fota::kFileNotFound);
}

// A thread's read cursor serves only the client that opened it: another
// client, also one made after the first is gone (perhaps at its address),
// hands out nothing of it, and the first goes on where it was.
TEST_F(FotaRoutinesTest, AReadCursorServesOnlyItsOwnClient) {
    const std::string bytes = RandomBytes(1000, 14);
    StartAll(json::array({Package("603-ABC", {{"Y_android.img", bytes}})}));
    ASSERT_EQ(DownloadFromFota("603-ABC", 0, "V1", kImei), 0);
    fota::FotaClientConfig config;
    config.strBaseUrl = m_server->BaseUrl();
    config.strSessionFolder = m_dir.Path() + "/sessions";
    auto other = std::make_unique<fota::HttpsFotaClient>(config);

    ASSERT_EQ(m_client->FotaReadFileFirstByte(0), static_cast<uint8_t>(bytes[0]));
    EXPECT_EQ(m_client->FotaReadFileNextByte(), static_cast<uint8_t>(bytes[1]));
    EXPECT_EQ(other->FotaReadFileNextByte(), fota::kBadUsage);
    EXPECT_EQ(m_client->FotaReadFileNextByte(), static_cast<uint8_t>(bytes[2]));

    m_guard.reset();
    m_client.reset();
    m_client = std::make_unique<fota::HttpsFotaClient>(config);
    EXPECT_EQ(m_client->FotaReadFileNextByte(), fota::kBadUsage);
    EXPECT_EQ(other->FotaReadFileNextByte(), fota::kBadUsage);
}

// Threads read files of the same client at the same time, each from a place
// of its own.
TEST_F(FotaRoutinesTest, ThreadsReadTheirOwnFilesAtOnce) {
    std::vector<std::pair<std::string, std::string>> a = {
        {"Y_android.img", RandomBytes(5 << 20, 12)}};
    std::vector<std::pair<std::string, std::string>> b = {
        {"Y_android.img", RandomBytes(5 << 20, 13)}};
    StartAll(json::array({Package("603-ABC", a), Package("700-XYZ", b)}));
    std::string backA, backB;
    std::barrier ready(2);
    auto lane = [&](const char* cuRef, int slot, std::string* back) {
        ASSERT_EQ(DownloadFromFota(cuRef, slot, "V1", kImei), 0);
        ready.arrive_and_wait();
        back->resize(5 << 20);
        (*back)[0] = static_cast<char>(m_client->FotaReadFileFirstByte(0));
        for (size_t i = 1; i < back->size(); ++i)
            (*back)[i] = static_cast<char>(m_client->FotaReadFileNextByte());
    };
    std::thread laneA(lane, "603-ABC", 6, &backA);
    std::thread laneB(lane, "700-XYZ", 7, &backB);
    laneA.join();
    laneB.join();
    EXPECT_TRUE(backA == a[0].second);
    EXPECT_TRUE(backB == b[0].second);
}

// A status wait pauses until the state moves on, and not at all once it
// has read a final state.
TEST_F(FotaRoutinesTest, StatusWaitEndsItsPauseWhenTheStateMovesOn) {
    struct RecordingClock : test::FakePacedClock {
        void SleepMsUntil(int64_t ms, const std::function<bool()>& done) override {
            doneAtOnce.push_back(done());
            SleepMs(ms);
        }
        std::vector<bool> doneAtOnce;
    } clock;
    StartAll(json::array({Package("603-ABC", {{"U_uboot.bin", "u"}})}), "keys", &clock);
    EXPECT_EQ(QueryFotaVersion("603-ABC", 0, "V1", kImei), 0);
    ASSERT_FALSE(clock.doneAtOnce.empty());
    EXPECT_TRUE(clock.doneAtOnce.back());  // the pause after the final state
}

}  // namespace
}  // namespace pelmo
