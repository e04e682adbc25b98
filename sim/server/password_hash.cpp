/*
 * Turns passwords into salted PBKDF2 hashes in a text form, reads that form back and checks a
 * password against it. Making and checking share one derivation step; checking repeats it with the
 * stored salt, iteration count and hash length, so older entries still verify after the defaults
 * change. The functions keep no state.
 */
#include "sim/server/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace pelmo::sim {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";

// Two digits make one byte. from_chars stops at the first character that is not a hex digit, so
// "4g" ends one short and is refused. On failure `out` may hold the bytes read so far.
bool FromHex(std::string_view hex, std::vector<uint8_t>* out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t byte = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) return false;
        out->push_back(byte);
    }
    return true;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// The iteration count is cast to int; both callers' values fit as long as they come through the
// check against kMaxHashIterations.
bool Derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
            size_t length, std::vector<uint8_t>* out) {
    out->assign(length, 0);
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(length), out->data()) == 1;
}

}  // namespace

bool ParsePasswordHash(std::string_view encoded, PasswordHash* out) {
    std::string_view parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a "$" and the last takes the rest. In
        // "pbkdf2-sha256$200000$..." the first "$" is at 13, so the count starts at 14 and ends at
        // 20.
        size_t end = i < 3 ? encoded.find('$', start) : encoded.size();
        if (end == std::string_view::npos) return false;
        parts[i] = encoded.substr(start, end - start);
        start = end + 1;
    }
    // A fifth field would end up inside the last one, so a "$" there is refused.
    if (parts[0] != kScheme || parts[3].find('$') != std::string_view::npos) return false;
    // Filled locally, so the caller's value is unchanged when a later field is bad.
    PasswordHash parsed;
    auto [end, ec] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), parsed.nIterations);
    if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return false;
    if (parsed.nIterations == 0 || parsed.nIterations > kMaxHashIterations) return false;
    if (!FromHex(parts[2], &parsed.salt) || !FromHex(parts[3], &parsed.hash)) return false;
    if (parsed.hash.size() < 16 || parsed.hash.size() > 64) return false;
    *out = std::move(parsed);
    return true;
}

bool MakePasswordHash(std::string_view password, uint32_t iterations, std::string* encoded) {
    if (iterations == 0 || iterations > kMaxHashIterations) return false;
    std::vector<uint8_t> salt(16);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return false;
    std::vector<uint8_t> hash;
    if (!Derive(password, salt, iterations, 32, &hash)) return false;
    *encoded = std::string(kScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt) + "$" +
               ToHex(hash);
    return true;
}

bool VerifyPassword(std::string_view password, const PasswordHash& stored) {
    std::vector<uint8_t> derived;
    // Comparing zero bytes counts as equal, so an empty stored hash, as in a default PasswordHash,
    // must be refused before the comparison.
    if (stored.hash.empty() ||
        !Derive(password, stored.salt, stored.nIterations, stored.hash.size(), &derived))
        return false;
    return CRYPTO_memcmp(derived.data(), stored.hash.data(), derived.size()) == 0;
}

}  // namespace pelmo::sim
