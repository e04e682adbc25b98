// Salted password hashes of the simulated servers' users and accounts:
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::sim {

constexpr uint32_t kDefaultHashIterations = 200000;
constexpr uint32_t kMaxHashIterations = 10000000;

struct PasswordHash {
    uint32_t nIterations = 0;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> hash;
};

// Parses the encoded form; false on any malformed field.
bool ParsePasswordHash(std::string_view encoded, PasswordHash* out);

// A fresh random 16-byte salt and a 32-byte PBKDF2-HMAC-SHA256 hash.
bool MakePasswordHash(std::string_view password, uint32_t iterations, std::string* encoded);

// Constant-time comparison of the derived hash with the stored one.
bool VerifyPassword(std::string_view password, const PasswordHash& stored);

}  // namespace pelmo::sim
