// Interface of the login check.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {

constexpr int kLoginTextSize = 260;

class LoginLibrary {
  public:
    virtual ~LoginLibrary() = default;

    // Checks the credentials with the login service of the chosen server.
    // Blocks the calling (UI) thread until the service answers or times out.
    // On 0 the two output buffers (kLoginTextSize each, owned by the caller)
    // hold the upgrade-server account and password. Non-zero codes tell
    // wrong credentials, an unreachable service and a bad certificate apart.
    virtual int DATASPEC_CHECKUSERNAMEANDPASSWORD(int32_t serverNumber, int32_t position,
                                                  const char* userName, const char* password,
                                                  char* accountOut, char* passwordOut,
                                                  int32_t* valueOut) = 0;

    // What a non-zero code of the check means, in a few words for the log
    // (a refused certificate is not a wrong password). Non-blocking.
    virtual std::string DescribeLoginStatus(int code) const {
        return "login library code " + std::to_string(code);
    }
};

}  // namespace pelmo
