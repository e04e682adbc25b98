#include "platform/fota/file_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

namespace pelmo::fota {

std::string HexOf(const unsigned char* data, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

bool Sha256OfFile(const std::string& path, uint64_t* size, std::string* hex) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md) return false;
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 16);
    uint64_t total = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        total += static_cast<uint64_t>(got);
        EVP_DigestUpdate(md, block.data(), static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_DigestFinal_ex(md, digest, &digestLen);
    EVP_MD_CTX_free(md);
    *size = total;
    *hex = HexOf(digest, digestLen);
    return true;
}

}  // namespace pelmo::fota
