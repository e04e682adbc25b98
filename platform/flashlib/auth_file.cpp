/*
 * Reads, checks and writes the small text file that names a public key by its key id. Reading
 * loads the file under a size limit and passes the text to the parser; writing derives the id from
 * a PEM key and produces the two lines the parser accepts. Both directions share the line
 * constants, so a change to one of them affects reading and writing together. Results are stored
 * only on success.
 */
#include "platform/flashlib/auth_file.h"

#include <cstdio>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/flashlib/file_io.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {
namespace {

constexpr std::string_view kFirstLine = "PELMO-AUTH ";
constexpr std::string_view kCurrentVersion = "1";
constexpr std::string_view kKeyIdPrefix = "key_id=";
// The two lines take 85 bytes, so this leaves ample room for blank lines.
constexpr uint64_t kMaxAuthFileSize = 4096;

// True for an empty text as well; the caller checks the length separately.
bool IsLowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool IsDecimal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

int ParseAuthFile(std::string_view text, AuthKey& out) {
    // These are views into text, so no line is copied and none may be used after text is gone.
    std::vector<std::string_view> lines;
    size_t pos = 0;
    // The last line may lack its line end. Empty lines are not stored, so lines[0] is the first
    // line with content even when blank lines precede it.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        pos = end + 1;
    }
    if (lines.empty() || !lines[0].starts_with(kFirstLine)) return status::kBadAuthFile;
    std::string_view version = lines[0].substr(kFirstLine.size());
    // A version that is no number means a malformed file, while another number means another
    // format: "PELMO-AUTH x" gives kBadAuthFile and "PELMO-AUTH 2" gives kAuthVersionUnsupported.
    // The comparison is by text, so "01" is unsupported too.
    if (!IsDecimal(version)) return status::kBadAuthFile;
    if (version != kCurrentVersion) return status::kAuthVersionUnsupported;

    std::string keyId;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Each further line has to be the single key line: an unknown line or a second key_id is
        // refused, not ignored. A file with only the first line leaves keyId empty and fails after
        // the loop.
        if (!line.starts_with(kKeyIdPrefix) || !keyId.empty()) return status::kBadAuthFile;
        std::string_view value = line.substr(kKeyIdPrefix.size());
        if (value.size() != kAuthKeyIdLength || !IsLowerHex(value)) return status::kBadAuthFile;
        keyId = std::string(value);
    }
    if (keyId.empty()) return status::kBadAuthFile;
    out.keyId = std::move(keyId);
    return status::kOk;
}

int ReadAuthFile(const std::string& path, AuthKey& out) {
    std::vector<uint8_t> bytes;
    switch (ReadWholeFile(path, kMaxAuthFileSize, bytes)) {
        case ReadResult::kOk:
            break;
        // A file over the limit counts as malformed, not as unreadable.
        case ReadResult::kTooLarge:
            return status::kBadAuthFile;
        case ReadResult::kMissing:
        case ReadResult::kError:
            return status::kFileNotFound;
    }
    for (uint8_t b : bytes)
        if (b == 0) return status::kBadAuthFile;
    return ParseAuthFile(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
}

int KeyIdOfPublicKey(const std::string& publicKeyPemPath, std::string& keyId) {
    FILE* file = std::fopen(publicKeyPemPath.c_str(), "rb");
    if (!file) return status::kFileNotFound;
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) return status::kBadAuthFile;
    if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return status::kBadAuthFile;
    }
    // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is released with
    // OPENSSL_free after hashing. Hashing the DER form makes the id independent of line ends and
    // wrapping in the PEM text.
    unsigned char* der = nullptr;
    int derLength = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    if (derLength <= 0) return status::kBadAuthFile;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(derLength), digest);
    OPENSSL_free(der);
    static constexpr char kHex[] = "0123456789abcdef";
    keyId.clear();
    // The high half comes first, so byte 0x3f becomes "3f". The 32 digest bytes give the 64 digits
    // ParseAuthFile requires.
    for (unsigned char b : digest) {
        keyId.push_back(kHex[b >> 4]);
        keyId.push_back(kHex[b & 0xF]);
    }
    return status::kOk;
}

int WriteAuthFile(const std::string& path, const std::string& publicKeyPemPath) {
    std::string keyId;
    // The key is checked before anything is written, so an unusable key leaves an existing file at
    // path untouched.
    if (int rc = KeyIdOfPublicKey(publicKeyPemPath, keyId); rc != status::kOk) return rc;
    std::string text = std::string(kFirstLine) + std::string(kCurrentVersion) + "\n" +
                       std::string(kKeyIdPrefix) + keyId + "\n";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return WriteFileAtomically(path, bytes) ? status::kOk : status::kFileNotFound;
}

}  // namespace pelmo::flashlib
