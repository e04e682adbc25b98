// Feeds arbitrary text as the login service's answer. Both output buffers
// always end inside their size; an accepted answer gives the two texts,
// a refused one leaves both wiped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/platform_api/login_library.h"
#include "fuzz/fuzz_check.h"
#include "platform/dataspec/login_answer.h"

using pelmo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char account[pelmo::kLoginTextSize];
    char password[pelmo::kLoginTextSize];
    std::memset(account, 'A', sizeof account);
    std::memset(password, 'P', sizeof password);
    const bool accepted =
        pelmo::dataspec::ParseLoginAnswer(pelmo::fuzz::Text(data, size), account, password);
    if (accepted) {
        Check(std::memchr(account, 0, sizeof account) != nullptr);
        Check(std::memchr(password, 0, sizeof password) != nullptr);
    } else {
        for (size_t i = 0; i < sizeof account; ++i) Check(account[i] == 0 && password[i] == 0);
    }
    return 0;
}
