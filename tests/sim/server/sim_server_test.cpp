/*
 * Drives a real SimServer over HTTPS with the curl-based client, using the harness for
 * certificates, accounts and files. Tests put folders or faults into the harness first, start it,
 * then make requests that trust the test CA. The refusal test builds SimServer directly, since it
 * needs configs that the harness would not produce.
 */
#include "sim/server/sim_server.h"

#include <gtest/gtest.h>

#include "platform/inet/curl_file_library.h"
#include "platform/inet/inet_status.h"
#include "tests/sim/server/sim_server_harness.h"

namespace pelmo::sim {
namespace {

// Trusts the CA of this run, so a server certificate from elsewhere fails verification.
inet::CurlFileLibrary MakeInet() {
    inet::InetConfig config;
    config.limits.strCaFile = test::SimPki::Get().Pki("ca.crt");
    config.limits.nStallMs = 5000;
    return inet::CurlFileLibrary(config);
}

TEST(SimServerTest, OpenFolderNeedsNoCredentialsAndLocalhostVerifies) {
    test::SimServerHarness server;
    // The false switches off the Basic login that the harness sets for "/files/"; the request
    // below passes null credentials to match.
    server.config().folders.push_back({"/open/", server.dir().File("open"), false});
    test::WriteFile(server.dir().File("open/a.txt"), "abc");
    ASSERT_TRUE(server.Start());
    auto inet = MakeInet();
    uint32_t length = 0;
    EXPECT_EQ(inet.InetGetFileLength(server.Url("/open/a.txt", "localhost").c_str(), &length,
                                     nullptr, nullptr),
              inet::kInetOk);
    EXPECT_EQ(length, 3u);
}

TEST(SimServerTest, SlowAnswerStillArrives) {
    test::SimServerHarness server;
    server.ServeFile("slow.txt", "late");
    Fault slow;
    slow.strPath = "/files/slow.txt";
    // Well under the 5000 ms stall limit of MakeInet, so the client has to wait rather than give
    // up.
    slow.nDelayMs = 200;
    server.AddFault(slow);
    ASSERT_TRUE(server.Start());
    auto inet = MakeInet();
    // The buffer has room for exactly the four bytes of "late" and no terminator, hence the
    // explicit length in the comparison.
    uint32_t length = 4, read = 0;
    uint8_t buffer[4];
    EXPECT_EQ(inet.InetReadFile(server.Url("/files/slow.txt").c_str(), &length, &read, buffer,
                                test::kAccount, test::kAccountPassword),
              inet::kInetOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "late");
}

TEST(SimServerTest, StopEndsAStallAtOnce) {
    test::SimServerHarness server;
    server.ServeFile("stall.bin", std::string(4096, 'x'));
    Fault stall;
    // The client gets 10 of the 4096 bytes before the stall, so the download cannot be complete
    // when the server stops.
    stall.nStallAfterBytes = 10;
    stall.nStallMs = kMaxFaultMs;
    server.AddFault(stall);
    ASSERT_TRUE(server.Start());
    std::thread client([&] {
        inet::InetConfig config;
        config.limits.strCaFile = test::SimPki::Get().Pki("ca.crt");
        inet::CurlFileLibrary inet(config);
        const std::string target = server.dir().File("out.bin");
        EXPECT_NE(inet.InetDownload(server.Url("/files/stall.bin").c_str(), target.c_str(),
                                    test::kAccount, test::kAccountPassword),
                  inet::kInetOk);
    });
    // The stop must not wait for the two-minute stall (the test would time out).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pause before this gives the client time to connect and run into the stall.
    server.Stop();
    // The thread uses server by reference and must end before it is destroyed; destroying a
    // joinable std::thread would also end the process.
    client.join();
}

TEST(SimServerTest, StartRefusesMissingCertificateAndOtherHosts) {
    SimServerConfig config;
    config.strCertFile = "/nonexistent/cert.pem";
    config.strKeyFile = "/nonexistent/key.pem";
    std::string error;
    EXPECT_FALSE(SimServer(config).Start(&error));
    EXPECT_NE(error.find("certificate"), std::string::npos);
    config.strCertFile = test::SimPki::Get().Pki("server.crt");
    config.strKeyFile = test::SimPki::Get().Pki("server.key");
    config.strHost = "0.0.0.0";
    EXPECT_FALSE(SimServer(config).Start(&error));
    EXPECT_NE(error.find("loopback"), std::string::npos);
}

TEST(SimServerTest, WritesTheBoundPortToThePortFile) {
    test::SimServerHarness server;
    server.config().strPortFile = server.dir().File("port");
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(test::ReadFile(server.dir().File("port")), std::to_string(server.Port()) + "\n");
}

}  // namespace
}  // namespace pelmo::sim
