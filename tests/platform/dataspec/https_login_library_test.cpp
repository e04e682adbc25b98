/*
 * Runs HttpsLoginLibrary against a simulated HTTPS server and checks the status code, the returned
 * upgrade account and the status texts. The fixture starts a fresh server for each test, and its
 * Check helper builds a login object from a configuration and makes one call with pre-filled
 * outputs. Failure cases are picked by name, and each must give its own code and blank outputs.
 * Tests that need no server, or one set up differently before it starts, stand outside the
 * fixture.
 */
#include "platform/dataspec/https_login_library.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/sim/server/sim_server_harness.h"

namespace pelmo::dataspec {
namespace {

class HttpsLoginLibraryTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // server.
    void SetUp() override { ASSERT_TRUE(server.Start()); }

    // The two URLs are the slots that the position argument selects from. The default CA is the
    // one the simulated server's certificate is checked against in the good case.
    LoginConfig Config(const std::string& url0, const std::string& url1,
                       const std::string& ca = test::SimPki::Get().Pki("ca.crt")) {
        LoginConfig config;
        config.strLoginUrl[0] = url0;
        config.strLoginUrl[1] = url1;
        config.limits.strCaFile = ca;
        // Both limits are 5 seconds, so a connection that hangs fails the test and does not block
        // it.
        config.limits.nConnectTimeoutMs = 5000;
        config.limits.nStallMs = 5000;
        return config;
    }

    int Check(const LoginConfig& config, int32_t position, const char* user, const char* password) {
        // Filling both buffers with x means that a blank string seen after a refusal was written
        // by the call and was not there before.
        std::memset(account, 'x', sizeof account);
        std::memset(accountPassword, 'x', sizeof accountPassword);
        // A new object for each call, so nothing is carried over from one login to the next.
        HttpsLoginLibrary login(config);
        // The first argument moves along with the position: 4 for position 0 and 5 for position 1.
        return login.DATASPEC_CHECKUSERNAMEANDPASSWORD(4 + position, position, user, password,
                                                       account, accountPassword, &value);
    }

    // Address for a connection that has to fail, on a loopback port obtained anew at each call.
    std::string ClosedUrl() {
        return "https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/login";
    }

    test::SimServerHarness server;
    char account[kLoginTextSize];
    char accountPassword[kLoginTextSize];
    // Starts at -1, so the 0 expected after an accepted login must have been written by the call.
    int32_t value = -1;
};

TEST_F(HttpsLoginLibraryTest, AcceptedLoginFillsTheUpgradeAccount) {
    // Position 1 picks the second URL; the first one would not answer.
    ASSERT_EQ(
        Check(Config(ClosedUrl(), server.Url("/login")), 1, test::kTechUser, test::kTechPassword),
        kLoginAccepted);
    EXPECT_STREQ(account, test::kAccount);
    EXPECT_STREQ(accountPassword, test::kAccountPassword);
    EXPECT_EQ(value, 0);
}

// `name` serves twice, as the test name and as the key that Run looks up, so both places must be
// changed together.
struct FailureCase {
    const char* name;
    int status;
};

class HttpsLoginLibraryFailureTest : public HttpsLoginLibraryTest,
                                     public ::testing::WithParamInterface<FailureCase> {
  protected:
    // Turns a case name into one Check call with a single thing wrong. The good URL is read from
    // the server at run time, which is why the parameter list holds names and not ready
    // configurations.
    int Run(const std::string& which) {
        const std::string good = server.Url("/login");
        // Both slots hold the good URL, so only the password can be the cause.
        if (which == "WrongPassword") return Check(Config(good, good), 0, test::kTechUser, "wrong");
        if (which == "UnknownUser") return Check(Config(good, good), 0, "nobody", "x");
        // The second slot would answer, but position 0 must not fall back to it.
        if (which == "Unreachable")
            return Check(Config(ClosedUrl(), good), 0, test::kTechUser, test::kTechPassword);
        // Server, URL and user are right; the client just trusts a CA that did not issue the
        // server's certificate.
        if (which == "UnknownCa")
            return Check(Config(good, good, test::SimPki::Get().Pki("untrusted-ca.crt")), 0,
                         test::kTechUser, test::kTechPassword);
        // The server is reached and its certificate accepted, but this path does not give a login
        // answer.
        if (which == "NotALoginService")
            return Check(Config(server.Url("/files/"), good), 0, test::kTechUser,
                         test::kTechPassword);
        // Position 1 has an empty URL, and the good one in slot 0 must not stand in for it.
        if (which == "NoUrlForPosition")
            return Check(Config(good, ""), 1, test::kTechUser, test::kTechPassword);
        // Only slots 0 and 1 are filled, so 2 is the first position past them.
        if (which == "PositionOutOfRange")
            return Check(Config(good, good), 2, test::kTechUser, test::kTechPassword);
        // Reached when no name matches; no login is made then.
        return -1;
    }
};

// Account and password must be blank after a refusal, so a caller that overlooks the code has no
// leftover text to use.
TEST_P(HttpsLoginLibraryFailureTest, GivesItsOwnCodeAndEmptyOutputs) {
    EXPECT_EQ(Run(GetParam().name), GetParam().status);
    EXPECT_STREQ(account, "");
    EXPECT_STREQ(accountPassword, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpsLoginLibraryFailureTest,
                         ::testing::Values(FailureCase{"WrongPassword", kLoginWrongCredentials},
                                           FailureCase{"UnknownUser", kLoginWrongCredentials},
                                           FailureCase{"Unreachable", kLoginUnreachable},
                                           FailureCase{"UnknownCa", kLoginBadCertificate},
                                           FailureCase{"NotALoginService", kLoginBadAnswer},
                                           FailureCase{"NoUrlForPosition", kLoginBadRequest},
                                           FailureCase{"PositionOutOfRange", kLoginBadRequest}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the texts are checked here, so an empty configuration will do. A technician who reads that
// the password was refused would look in the wrong place when the connection itself had failed.
TEST(HttpsLoginLibraryStatusTest, ATlsFailureIsNotDescribedAsWrongCredentials) {
    HttpsLoginLibrary login(LoginConfig{});
    EXPECT_NE(login.DescribeLoginStatus(kLoginBadCertificate).find("TLS"), std::string::npos);
    EXPECT_NE(login.DescribeLoginStatus(kLoginBadCertificate).find("were not checked"),
              std::string::npos);
    EXPECT_NE(login.DescribeLoginStatus(kLoginWrongCredentials).find("refused the user name"),
              std::string::npos);
    // Compares each of the five codes with the other four, so no two situations read alike to the
    // user.
    for (int code : {kLoginWrongCredentials, kLoginUnreachable, kLoginBadCertificate,
                     kLoginBadAnswer, kLoginBadRequest}) {
        for (int other : {kLoginWrongCredentials, kLoginUnreachable, kLoginBadCertificate,
                          kLoginBadAnswer, kLoginBadRequest}) {
            if (code != other) {
                EXPECT_NE(login.DescribeLoginStatus(code), login.DescribeLoginStatus(other));
            }
        }
    }
}

TEST(HttpsLoginLibraryPeerTest, ExpiredCertificateIsABadCertificate) {
    test::SimServerHarness expired;
    // Has to come before Start, which is why this test has its own server and does not use the
    // fixture, where the server is already running.
    expired.UseExpiredCertificate();
    ASSERT_TRUE(expired.Start());
    LoginConfig config;
    config.strLoginUrl[0] = expired.Url("/login");
    // The right CA is configured, so the refusal comes from the expiry and not from an unknown
    // issuer.
    config.limits.strCaFile = test::SimPki::Get().Pki("ca.crt");
    HttpsLoginLibrary login(config);
    char account[kLoginTextSize];
    char password[kLoginTextSize];
    // The last output may be null: the call must still get as far as the certificate check.
    EXPECT_EQ(login.DATASPEC_CHECKUSERNAMEANDPASSWORD(4, 0, test::kTechUser, test::kTechPassword,
                                                      account, password, nullptr),
              kLoginBadCertificate);
}

TEST(HttpsLoginLibraryArgumentsTest, NullArgumentsAreRefused) {
    HttpsLoginLibrary login(LoginConfig{});
    // Not blank beforehand, so the check after the first call shows that the account was cleared
    // even though the user name was null.
    char account[kLoginTextSize] = "x";
    char password[kLoginTextSize] = "x";
    EXPECT_EQ(
        login.DATASPEC_CHECKUSERNAMEANDPASSWORD(4, 0, nullptr, "p", account, password, nullptr),
        kLoginBadRequest);
    EXPECT_STREQ(account, "");
    // Here an output buffer is missing, which has to be refused before anything is written through
    // it.
    EXPECT_EQ(login.DATASPEC_CHECKUSERNAMEANDPASSWORD(4, 0, "u", "p", nullptr, password, nullptr),
              kLoginBadRequest);
}

}  // namespace
}  // namespace pelmo::dataspec
