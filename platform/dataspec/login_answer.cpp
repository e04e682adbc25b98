/*
 * Turns the answer's JSON text into two fixed-size C strings, all or nothing: a member's parsed
 * string is wiped as soon as it has been looked at, and the caller's buffers are cleared unless
 * both members were taken.
 */
#include "platform/dataspec/login_answer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/platform_api/login_library.h"

namespace pelmo::dataspec {

namespace {

// Copies a string member of the answer into a kLoginTextSize buffer and
// wipes the parsed copy.
bool TakeText(nlohmann::json& answer, const char* key, char* out) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return false;
    std::string& value = it->get_ref<std::string&>();
    const bool fits =
        value.size() < static_cast<size_t>(kLoginTextSize) && value.find('\0') == std::string::npos;
    if (fits) std::memcpy(out, value.c_str(), value.size() + 1);
    // Covers the whole capacity, and runs for a value that did not fit as well.
    if (value.capacity() > 0) OPENSSL_cleanse(value.data(), value.capacity());
    return fits;
}

}  // namespace

bool ParseLoginAnswer(const std::string& text, char* accountOut, char* passwordOut) {
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    const bool isObject = answer.is_object();
    const bool gotAccount = isObject && TakeText(answer, "account", accountOut);
    // Tests isObject rather than gotAccount, so a bad account still lets the parsed password be
    // wiped.
    const bool gotPassword = isObject && TakeText(answer, "password", passwordOut);
    if (!gotAccount || !gotPassword) {
        OPENSSL_cleanse(accountOut, kLoginTextSize);
        OPENSSL_cleanse(passwordOut, kLoginTextSize);
        return false;
    }
    return true;
}

}  // namespace pelmo::dataspec
