// The login check over HTTPS: the user's name and password go as a JSON
// POST to the login service of the chosen server position, which answers
// with the upgrade-server account. See docs/sim-server.md for the exchange.
#pragma once

#include <memory>
#include <string>

#include "core/platform_api/login_library.h"
#include "core/settings/installation_settings.h"
#include "platform/inet/curl_transfer.h"

namespace pelmo::dataspec {

// Results of DATASPEC_CHECKUSERNAMEANDPASSWORD (shown to the user as the
// "Error code" of the failed login).
enum LoginStatus : int {
    kLoginAccepted = 0,
    kLoginWrongCredentials = 1,  // the service refused the name or password
    kLoginUnreachable = 2,       // no connection, or no answer in time
    kLoginBadCertificate = 3,    // the service's certificate did not verify
    kLoginBadAnswer = 4,         // an answer that is not the expected JSON
    kLoginBadRequest = 5,        // bad arguments or no URL for that position
};

struct LoginConfig {
    std::string strLoginUrl[2];  // per server position
    inet::TransferLimits limits;
};

LoginConfig LoginConfigFromInstallation(const InstallationSettings& settings);

class HttpsLoginLibrary : public LoginLibrary {
  public:
    explicit HttpsLoginLibrary(LoginConfig config);

    // position 0 or 1 picks the URL; serverNumber goes to the service as it
    // is. Both output texts are always terminated (empty on failure); an
    // account or password longer than kLoginTextSize - 1 is a bad answer.
    // Every copy of the password made here is wiped before returning.
    // *valueOut (when given) is set to 0.
    int DATASPEC_CHECKUSERNAMEANDPASSWORD(int32_t serverNumber, int32_t position,
                                          const char* userName, const char* password,
                                          char* accountOut, char* passwordOut,
                                          int32_t* valueOut) override;
    std::string DescribeLoginStatus(int code) const override;

  private:
    LoginConfig m_config;
};

std::unique_ptr<LoginLibrary> MakeLoginLibrary(const InstallationSettings& settings);

}  // namespace pelmo::dataspec
