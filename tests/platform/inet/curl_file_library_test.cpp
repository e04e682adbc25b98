#include "platform/inet/curl_file_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/network/url_segment.h"
#include "platform/inet/inet_status.h"
#include "tests/sim/server/sim_server_harness.h"

namespace pelmo::inet {
namespace {

using test::kAccount;
using test::kAccountPassword;

// Byte i is (i * 131 + 7) & 0xFF, so the data starts 7, 138, 13. As 131 is odd, the sequence takes
// all 256 values before it repeats, and a lost, doubled or shifted block shows in a comparison
// unless it moves the data by a multiple of 256, which the length checks catch.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return data;
}

// 204800 bytes, far beyond the 1000 and 5000 byte marks where the faults strike, so those
// transfers break with most of the body still to come.
const std::string kBody = Pattern(200 * 1024);

// The CA file is the caller's choice because it decides which server certificates are accepted;
// the limits are the same in each test that uses this config.
InetConfig TestConfig(const std::string& caFile) {
    InetConfig config;
    config.limits.strCaFile = caFile;
    config.limits.nConnectTimeoutMs = 5000;
    // Short enough that a stalled transfer ends soon, long enough that a
    // request on a busy machine (the stress run) is not taken for one.
    config.limits.nStallMs = 3000;
    // Well above the stall limit, so that a stalled transfer ends as kInetStalled after about 3
    // seconds and not by the total timeout.
    config.limits.nTotalTimeoutSec = 30;
    return config;
}

// The path is the whole request path, such as "/files/long.bin", while ServeFile takes the bare
// name "long.bin".
sim::Fault MakeFault(const std::string& path) {
    sim::Fault fault;
    fault.strPath = path;
    return fault;
}

class CurlFileLibraryTest : public ::testing::Test {
  protected:
    // Faults are tied to paths, so the broken files have names of their own and data.bin stays
    // intact for the other tests.
    void SetUp() override {
        server.ServeFile("data.bin", kBody);
        server.ServeFile("empty.bin", "");
        server.ServeFile("REF 1#x.txt", "encoded");
        server.ServeFile("long.bin", kBody);
        server.ServeFile("drop.bin", kBody);
        server.ServeFile("stall.bin", kBody);
        // Not served through ServeFile: the DotDotEscape case needs a file that really exists, or
        // its "not found" would prove nothing.
        test::WriteFile(server.dir().File("secret.txt"), "outside the folder");
        sim::Fault longer = MakeFault("/files/long.bin");
        // The declared length becomes 205800 while the body stays 204800, so the client waits for
        // 1000 bytes that never come.
        longer.nContentLengthDelta = 1000;
        server.AddFault(longer);
        sim::Fault drop = MakeFault("/files/drop.bin");
        drop.nDropAfterBytes = 5000;
        server.AddFault(drop);
        sim::Fault stall = MakeFault("/files/stall.bin");
        stall.nStallAfterBytes = 1000;
        // Longer than both the client's stall limit and its 30 second total, so it has to be the
        // client that gives up.
        stall.nStallMs = 60000;
        server.AddFault(stall);
        ASSERT_TRUE(server.Start());
    }

    std::string Url(const std::string& name) { return server.Url("/files/" + name); }

    // Names left in the download folder.
    std::vector<std::string> DownloadFolder() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(out.Path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    test::SimServerHarness server;
    test::TempFolder out;
    // Built before SetUp starts the server, which works because the address is passed with each
    // call and the config holds just the CA file and limits.
    CurlFileLibrary inet{TestConfig(test::SimPki::Get().Pki("ca.crt"))};
};

TEST_F(CurlFileLibraryTest, GetFileLengthReportsTheDeclaredSize) {
    uint32_t length = 0;
    ASSERT_EQ(inet.InetGetFileLength(Url("data.bin").c_str(), &length, kAccount, kAccountPassword),
              kInetOk);
    EXPECT_EQ(length, kBody.size());
}

// The path is used as it stands, already escaped and with its leading folder, so a case can ask
// for something outside "/files/". Null user and password mean that no credentials are given.
struct RefusalCase {
    const char* name;
    std::string path;
    const char* user;
    const char* password;
    int status;
};

class CurlFileLibraryRefusalTest : public CurlFileLibraryTest,
                                   public ::testing::WithParamInterface<RefusalCase> {};

// The start values 99 and 5 are markers. A refused length call must leave its output alone, so 99
// stays, whereas a refused read must reset its count, so 5 becomes 0.
TEST_P(CurlFileLibraryRefusalTest, EveryCallGivesTheSameStatus) {
    const RefusalCase& c = GetParam();
    const std::string url = server.Url(c.path);
    uint32_t length = 99;
    EXPECT_EQ(inet.InetGetFileLength(url.c_str(), &length, c.user, c.password), c.status);
    EXPECT_EQ(length, 99u);

    std::vector<uint8_t> buffer(16);
    uint32_t size = 16, read = 5;
    EXPECT_EQ(inet.InetReadFile(url.c_str(), &size, &read, buffer.data(), c.user, c.password),
              c.status);
    EXPECT_EQ(read, 0u);

    // The existing target must keep its old content and stay the sole entry: a refused download
    // may neither truncate it nor leave a temporary file beside it.
    const std::string target = out.File("target");
    test::WriteFile(target, "old");
    EXPECT_EQ(inet.InetDownload(url.c_str(), target.c_str(), c.user, c.password), c.status);
    EXPECT_EQ(test::ReadFile(target), "old");
    EXPECT_EQ(DownloadFolder(), std::vector<std::string>{"target"});
}

// A wrong password and an unknown account share one status. "%2E%2E" is an encoded "..", which
// must not lead out of the served folder. The names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurlFileLibraryRefusalTest,
    ::testing::Values(
        RefusalCase{"Missing", "/files/nothing.bin", kAccount, kAccountPassword, kInetNotFound},
        RefusalCase{"NoFolder", "/elsewhere/data.bin", kAccount, kAccountPassword, kInetNotFound},
        RefusalCase{"DotDotEscape", "/files/%2E%2E/secret.txt", kAccount, kAccountPassword,
                    kInetNotFound},
        RefusalCase{"WrongPassword", "/files/data.bin", kAccount, "wrong", kInetAuthRefused},
        RefusalCase{"UnknownAccount", "/files/data.bin", "nobody", kAccountPassword,
                    kInetAuthRefused},
        RefusalCase{"NoCredentials", "/files/data.bin", nullptr, nullptr, kInetAuthRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CurlFileLibraryTest, ReadFileFillsExactlyTheBuffer) {
    uint32_t length = 0, read = 0;
    ASSERT_EQ(inet.InetGetFileLength(Url("data.bin").c_str(), &length, kAccount, kAccountPassword),
              kInetOk);
    std::vector<uint8_t> buffer(length);
    ASSERT_EQ(inet.InetReadFile(Url("data.bin").c_str(), &length, &read, buffer.data(), kAccount,
                                kAccountPassword),
              kInetOk);
    EXPECT_EQ(read, kBody.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), kBody);
}

// The sizes are 204790, 204810 and 0 against a file of 204800 bytes. Too large a buffer is refused
// like too small a one, since the size passed in must be the exact file length. For 0 the vector's
// data pointer may be null.
TEST_F(CurlFileLibraryTest, ReadFileRefusesAFileOfAnotherLength) {
    // Shorter buffer than the file: the vector is exactly that long, so a
    // write past it shows under AddressSanitizer.
    for (uint32_t size :
         {static_cast<uint32_t>(kBody.size() - 10), static_cast<uint32_t>(kBody.size() + 10), 0u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> buffer(size);
        uint32_t length = size, read = 0;
        EXPECT_EQ(inet.InetReadFile(Url("data.bin").c_str(), &length, &read, buffer.data(),
                                    kAccount, kAccountPassword),
                  kInetLengthMismatch);
        EXPECT_LE(read, size);
    }
}

// The target exists beforehand, so this also covers replacing an old file; the folder listing
// shows that no temporary file outlives the success.
TEST_F(CurlFileLibraryTest, DownloadWritesTheWholeFileAndNothingElse) {
    const std::string target = out.File("data.bin");
    test::WriteFile(target, "old");
    ASSERT_EQ(
        inet.InetDownload(Url("data.bin").c_str(), target.c_str(), kAccount, kAccountPassword),
        kInetOk);
    EXPECT_EQ(test::ReadFile(target), kBody);
    EXPECT_EQ(DownloadFolder(), std::vector<std::string>{"data.bin"});

    // An empty body delivers no data to write, yet the file must still be created.
    const std::string empty = out.File("empty.bin");
    ASSERT_EQ(
        inet.InetDownload(Url("empty.bin").c_str(), empty.c_str(), kAccount, kAccountPassword),
        kInetOk);
    EXPECT_TRUE(std::filesystem::exists(empty));
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

// The "#" has to be escaped, as it would otherwise start the URL fragment and the server would be
// asked for a path ending at "REF 1". The space needs escaping too.
TEST_F(CurlFileLibraryTest, PercentEncodedSegmentReachesItsFile) {
    std::string url;
    ASSERT_TRUE(AppendUrlSegment(server.Url("/files/"), "REF 1#x", ".txt", &url));
    const std::string target = out.File("ref.txt");
    ASSERT_EQ(inet.InetDownload(url.c_str(), target.c_str(), kAccount, kAccountPassword), kInetOk);
    EXPECT_EQ(test::ReadFile(target), "encoded");
}

struct BrokenTransferCase {
    const char* name;
    const char* file;
    int status;
};

class CurlFileLibraryBrokenTransferTest : public CurlFileLibraryTest,
                                          public ::testing::WithParamInterface<BrokenTransferCase> {
};

// No target exists beforehand, so an empty folder proves that neither the target nor a temporary
// file was left.
TEST_P(CurlFileLibraryBrokenTransferTest, DownloadFailsAndLeavesNoPartialFile) {
    const BrokenTransferCase& c = GetParam();
    const std::string target = out.File("target");
    EXPECT_EQ(inet.InetDownload(Url(c.file).c_str(), target.c_str(), kAccount, kAccountPassword),
              c.status);
    EXPECT_TRUE(DownloadFolder().empty());
}

// The length call must succeed even for these files, because the faults hit the body and not the
// headers. The buffer has the declared length, so for long.bin it is 205800 bytes and at most
// 204800 can arrive.
TEST_P(CurlFileLibraryBrokenTransferTest, ReadFileFails) {
    const BrokenTransferCase& c = GetParam();
    uint32_t length = 0, read = 0;
    ASSERT_EQ(inet.InetGetFileLength(Url(c.file).c_str(), &length, kAccount, kAccountPassword),
              kInetOk);
    std::vector<uint8_t> buffer(length);
    EXPECT_EQ(inet.InetReadFile(Url(c.file).c_str(), &length, &read, buffer.data(), kAccount,
                                kAccountPassword),
              c.status);
    EXPECT_LT(read, length);
}

// A body shorter than declared and a dropped connection both count as broken; a connection that
// stays open but silent has a status of its own.
INSTANTIATE_TEST_SUITE_P(
    Faults, CurlFileLibraryBrokenTransferTest,
    ::testing::Values(BrokenTransferCase{"WrongContentLength", "long.bin", kInetBroken},
                      BrokenTransferCase{"DroppedConnection", "drop.bin", kInetBroken},
                      BrokenTransferCase{"StalledTransfer", "stall.bin", kInetStalled}),
    [](const auto& info) { return std::string(info.param.name); });

// The port is the running server's and the account arguments are valid, so the first refusal can
// come only from the user and password inside the URL. A scheme other than https and a null URL
// get the same status.
TEST_F(CurlFileLibraryTest, UrlWithCredentialsIsRefused) {
    const std::string url =
        "https://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/files/data.bin";
    uint32_t length = 0;
    EXPECT_EQ(inet.InetGetFileLength(url.c_str(), &length, kAccount, kAccountPassword),
              kInetBadArgument);
    EXPECT_EQ(inet.InetGetFileLength("file:///etc/passwd", &length, nullptr, nullptr),
              kInetBadArgument);
    EXPECT_EQ(inet.InetGetFileLength(nullptr, &length, nullptr, nullptr), kInetBadArgument);
}

// The server is the one the other tests reach; just the CA file differs, so the refusal comes from
// the certificate check. The download must fail before it creates anything in the folder.
TEST_F(CurlFileLibraryTest, UnknownCaIsRefused) {
    CurlFileLibrary strict(TestConfig(test::SimPki::Get().Pki("untrusted-ca.crt")));
    uint32_t length = 0;
    EXPECT_EQ(
        strict.InetGetFileLength(Url("data.bin").c_str(), &length, kAccount, kAccountPassword),
        kInetBadCertificate);
    const std::string target = out.File("target");
    EXPECT_EQ(
        strict.InetDownload(Url("data.bin").c_str(), target.c_str(), kAccount, kAccountPassword),
        kInetBadCertificate);
    EXPECT_TRUE(DownloadFolder().empty());
}

// Uses its own server because the certificate has to be chosen before Start. The CA is the one
// that works in the other tests, which leaves the expiry as the reason for the refusal.
TEST(CurlFileLibraryPeerTest, ExpiredCertificateIsRefused) {
    test::SimServerHarness expired;
    expired.UseExpiredCertificate();
    expired.ServeFile("data.bin", "x");
    ASSERT_TRUE(expired.Start());
    CurlFileLibrary inet(TestConfig(test::SimPki::Get().Pki("ca.crt")));
    uint32_t length = 0;
    EXPECT_EQ(inet.InetGetFileLength(expired.Url("/files/data.bin").c_str(), &length, kAccount,
                                     kAccountPassword),
              kInetBadCertificate);
}

// Nothing listens on this port, so the connection itself fails and no certificate or account is
// looked at.
TEST(CurlFileLibraryPeerTest, ClosedPortIsUnreachable) {
    CurlFileLibrary inet(TestConfig(test::SimPki::Get().Pki("ca.crt")));
    const std::string url =
        "https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/files/data.bin";
    uint32_t length = 0;
    EXPECT_EQ(inet.InetGetFileLength(url.c_str(), &length, kAccount, kAccountPassword),
              kInetUnreachable);
}

// The version call needs no server or CA, so a default config is enough.
TEST(CurlFileLibraryVersionTest, ReportsTheBuildVersion) {
    CurlFileLibrary inet(InetConfig{});
    uint32_t v[4] = {};
    inet.InetGetDllVer(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(v[0], static_cast<uint32_t>(PELMO_VERSION_MAJOR));
    EXPECT_EQ(v[3], static_cast<uint32_t>(PELMO_VERSION_TWEAK));
}

}  // namespace
}  // namespace pelmo::inet
