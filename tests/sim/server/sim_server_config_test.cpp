/*
 * Feeds JSON text to the server configuration parser and checks the values, defaults and error
 * messages that come out. Parsing takes the text and a base folder, while loading starts from a
 * file, checks its permissions and uses its own folder as the base. The last test fills the fault
 * list by hand and checks how a request path is matched against it.
 */
#include "sim/server/sim_server_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/sim/server/sim_server_harness.h"

namespace pelmo::sim {
namespace {

// The "tls" section is required, so the cases add this one to reach the check they are about. Its
// relative names also serve to test path resolution.
const std::string kTls = R"("tls": {"cert": "c.pem", "key": "k.pem"})";

TEST(SimServerConfigTest, ReadsEverySectionAndResolvesPaths) {
    const std::string hash = test::TestHash("pw");
    const std::string text = R"({"listen": {"host": "::1", "port": 8443, "port_file": "p"}, )" +
                             kTls + R"(, "login": {"path": "/auth", "users": [{"name": "t",
        "password_hash": ")" +
                             hash + R"(", "account": "a", "account_password": "ap"}]},
        "accounts": [{"name": "a", "password_hash": ")" +
                             hash + R"("}],
        "folders": [{"url": "/x/", "dir": "files", "auth": false}, {"url": "/y/", "dir": "/abs"}],
        "faults": [{"path": "/x/*", "delay_ms": 5, "content_length_delta": -3}],
        "fota": {"anything": 1}})";
    SimServerConfig config;
    std::string error;
    ASSERT_TRUE(ParseSimServerConfig(text, "/cfg", &config, &error)) << error;
    EXPECT_EQ(config.strHost, "::1");
    EXPECT_EQ(config.nPort, 8443);
    // Relative paths are joined to the base folder given to the parser, so "p" becomes "/cfg/p",
    // while the absolute "/abs" below stays as it is.
    EXPECT_EQ(config.strPortFile, "/cfg/p");
    EXPECT_EQ(config.strCertFile, "/cfg/c.pem");
    EXPECT_EQ(config.strLoginPath, "/auth");
    ASSERT_EQ(config.users.size(), 1u);
    EXPECT_EQ(config.users[0].strAccountPassword, "ap");
    EXPECT_TRUE(VerifyPassword("pw", config.accounts.at(0).password));
    ASSERT_EQ(config.folders.size(), 2u);
    EXPECT_EQ(config.folders[0].strDir, "/cfg/files");
    EXPECT_FALSE(config.folders[0].bAuth);
    EXPECT_EQ(config.folders[1].strDir, "/abs");
    // The second folder leaves out "auth", so this pins the default: a folder demands a login
    // unless the configuration says false.
    EXPECT_TRUE(config.folders[1].bAuth);
    EXPECT_EQ(config.faults.at(0).nContentLengthDelta, -3);
    EXPECT_TRUE(config.bHasFota);
    // The "fota" section is kept as JSON, and the made-up key shows that this parser does not
    // reject names it doesn't know there.
    EXPECT_EQ(config.fota["anything"], 1);
}

// The name becomes part of the gtest test name, so it must be unique and hold only letters, digits
// or underscores. errorPart needs to be just a fragment of the message.
struct BadConfigCase {
    const char* name;
    std::string text;
    std::string errorPart;
};

class SimServerBadConfigTest : public ::testing::TestWithParam<BadConfigCase> {};

TEST_P(SimServerBadConfigTest, IsRefusedWithAReason) {
    SimServerConfig config;
    std::string error;
    EXPECT_FALSE(ParseSimServerConfig(GetParam().text, "/cfg", &config, &error));
    EXPECT_NE(error.find(GetParam().errorPart), std::string::npos) << error;
}

// Cases that aim past the "tls" check include kTls, since its absence is an error of its own.
// FolderUrl fails for lack of the closing slash that "/x/" has in the test above. FaultBeyondInt64
// uses 2^64 - 1, which would turn into -1 if it were cast to a signed 64-bit number and so pass
// for a small delta; the range has to be checked before the conversion.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimServerBadConfigTest,
    ::testing::Values(
        BadConfigCase{"NotJson", "{", "not valid JSON"},
        BadConfigCase{"NotAnObject", "[]", "JSON object"}, BadConfigCase{"NoTls", "{}", "\"tls\""},
        BadConfigCase{"AnyHost", R"({"listen": {"host": "0.0.0.0"}, )" + kTls + "}", "loopback"},
        BadConfigCase{"OtherHost", R"({"listen": {"host": "192.168.1.2"}, )" + kTls + "}",
                      "host must be a loopback"},
        BadConfigCase{"PortRange", R"({"listen": {"port": 70000}, )" + kTls + "}", "out of range"},
        BadConfigCase{"BadHash",
                      "{" + kTls + R"(, "accounts": [{"name": "a", "password_hash": "plain"}]})",
                      "pbkdf2-sha256"},
        BadConfigCase{"ColonInAccount",
                      "{" + kTls + R"(, "accounts": [{"name": "a:b", "password_hash": ")" +
                          test::TestHash("x") + R"("}]})",
                      "\":\""},
        BadConfigCase{"UserWithoutAccount",
                      "{" + kTls + R"(, "login": {"users": [{"name": "t", "password_hash": ")" +
                          test::TestHash("x") + R"("}]}})",
                      "\"account\" is missing"},
        BadConfigCase{"FolderUrl", "{" + kTls + R"(, "folders": [{"url": "/x", "dir": "d"}]})",
                      "\"url\""},
        BadConfigCase{"FaultTooLong", "{" + kTls + R"(, "faults": [{"delay_ms": 99999999}]})",
                      "out of range"},
        BadConfigCase{"FaultBeyondInt64",
                      "{" + kTls +
                          R"(, "faults": [{"content_length_delta": 18446744073709551615}]})",
                      "out of range"},
        BadConfigCase{"FaultNotNumber", "{" + kTls + R"(, "faults": [{"stall_ms": "5"}]})",
                      "integer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimServerConfigTest, FileReadableByOthersIsRefused) {
    test::TempFolder dir;
    const std::string path = dir.File("sim.json");
    test::WriteFile(path, "{" + kTls + "}");
    SimServerConfig config;
    std::string error;
    ::chmod(path.c_str(), 0644);
    // The mode is set explicitly before each load, so the result does not depend on the umask in
    // force when the file was written.
    EXPECT_FALSE(LoadSimServerConfig(path, &config, &error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos);
    ::chmod(path.c_str(), 0600);
    // Only the mode has changed since the refusal, which shows that the permissions were the
    // cause.
    ASSERT_TRUE(LoadSimServerConfig(path, &config, &error)) << error;
    EXPECT_EQ(config.strCertFile, dir.File("c.pem"));
}

TEST(SimServerConfigTest, FirstMatchingFaultApplies) {
    SimServerConfig config;
    Fault exact;
    exact.strPath = "/a/b";
    exact.nDelayMs = 1;
    Fault prefix;
    prefix.strPath = "/a/*";
    prefix.nDelayMs = 2;
    Fault global;
    global.nDelayMs = 3;
    // Order decides, not how closely a path fits: "/a/b" matches all three entries and gets the
    // first. "/a/bc" skips the exact entry, as a path without "*" must match in full, and takes
    // the prefix one. "/z" falls through to the entry with no path set, which matches everything,
    // so such an entry belongs last.
    config.faults = {exact, prefix, global};
    EXPECT_EQ(FindFault(config, "/a/b")->nDelayMs, 1u);
    EXPECT_EQ(FindFault(config, "/a/bc")->nDelayMs, 2u);
    EXPECT_EQ(FindFault(config, "/z")->nDelayMs, 3u);
    config.faults = {exact};
    // With no entry left that matches, the result is null, so callers must test it before use.
    EXPECT_EQ(FindFault(config, "/a/bc"), nullptr);
}

}  // namespace
}  // namespace pelmo::sim
