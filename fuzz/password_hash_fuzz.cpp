// Feeds arbitrary text to the password-hash parser. A hash it takes has a
// bounded iteration count, a salt and a hash; the cheap ones verify a
// password without reading past either.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/server/password_hash.h"

using pelmo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pelmo::sim::PasswordHash hash;
    if (!pelmo::sim::ParsePasswordHash(pelmo::fuzz::Text(data, size), &hash)) return 0;
    Check(hash.nIterations >= 1 && hash.nIterations <= pelmo::sim::kMaxHashIterations);
    Check(!hash.salt.empty() && !hash.hash.empty());
    if (hash.nIterations <= 16 && hash.hash.size() <= 4096)
        pelmo::sim::VerifyPassword("secret", hash);
    return 0;
}
