/*
 * Checks and splits untrusted request text: a Basic header into name and password, a JSON login
 * body into user and password, and a path into segments that are each tested. The functions are
 * independent and stateless, and the parsers write their results only once the whole input has
 * been accepted.
 */
#include "sim/server/request_parsing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pelmo::sim {

namespace {

bool DecodeBase64(const std::string& text, std::string* out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return false;
    std::string decoded(text.size() / 4 * 3, '\0');
    // Decodes each 4 characters to 3 bytes and counts padding as zero bytes. "YTo=" gives 3, and
    // the one "=" below brings it down to 2, which is "a:".
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    if (text[text.size() - 1] == '=') --length;
    if (text[text.size() - 2] == '=') --length;
    decoded.resize(length);
    *out = std::move(decoded);
    return true;
}

}  // namespace

bool ParseBasicAuth(const std::string& header, std::string* name, std::string* password) {
    constexpr std::string_view kBasic = "Basic ";
    if (header.size() <= kBasic.size() ||
        !std::equal(kBasic.begin(), kBasic.end(), header.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return false;
    std::string credentials;
    if (!DecodeBase64(header.substr(kBasic.size()), &credentials)) return false;
    // Split at the first colon, so a password may contain colons but a name may not: "a:b:c" gives
    // "a" and "b:c".
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    *name = credentials.substr(0, colon);
    *password = credentials.substr(colon + 1);
    return true;
}

bool IsSafeRelativePath(const std::string& rel) {
    if (rel.empty() || rel.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The comparison includes the end so that a trailing slash is caught: for "a/" the second
    // round starts at 2, the size, and finds an empty segment. "a/b" ends with start at 4.
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string_view segment(rel.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

bool ParseLoginRequest(const std::string& body, std::string* user, std::string* password) {
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
    // fails the next test.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return false;
    const auto u = json.find("user");
    const auto p = json.find("password");
    if (u == json.end() || !u->is_string() || p == json.end() || !p->is_string()) return false;
    *user = u->get<std::string>();
    *password = p->get<std::string>();
    return true;
}

}  // namespace pelmo::sim
