// Feeds arbitrary input to what the simulated server reads from a request:
// byte 0 picks the Authorization header, the path below a served folder or
// the login request's body, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/server/request_parsing.h"

using pelmo::fuzz::Check;

namespace {

void BasicAuth(const std::string& header) {
    std::string name;
    std::string password;
    if (!pelmo::sim::ParseBasicAuth(header, &name, &password)) return;
    Check(name.find(':') == std::string::npos);
    // Base64 of at most 4096 characters holds at most 3072 bytes.
    Check(name.size() + 1 + password.size() <= 3072);
}

void Path(const std::string& rel) {
    if (!pelmo::sim::IsSafeRelativePath(rel)) return;
    Check(!rel.empty() && rel.front() != '/' && rel.back() != '/');
    Check(rel.find('\0') == std::string::npos && rel.find("//") == std::string::npos);
    const std::string wrapped = "/" + rel + "/";
    Check(wrapped.find("/../") == std::string::npos && wrapped.find("/./") == std::string::npos);
}

void Login(const std::string& body) {
    std::string user = "unset";
    std::string password = "unset";
    if (!pelmo::sim::ParseLoginRequest(body, &user, &password)) {
        Check(user == "unset" && password == "unset");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text = pelmo::fuzz::Text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            BasicAuth(text);
            break;
        case 1:
            Path(text);
            break;
        default:
            Login(text);
            break;
    }
    return 0;
}
