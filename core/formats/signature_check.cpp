#include "core/formats/signature_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace pelmo {

namespace {

constexpr size_t kMaxSignatureBytes = 1024;
constexpr size_t kHashBlock = 1 << 20;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void Say(std::string* cause, std::string text) {
    if (cause != nullptr) *cause = std::move(text);
}

}  // namespace

std::string LowerHex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

bool VerifyDetachedSignature(const uint8_t* data, size_t size, const std::string& signaturePath,
                             const std::string& publicKeyPath, std::string* cause) {
    if (publicKeyPath.empty()) {
        Say(cause, "no public key is named in the installation settings");
        return false;
    }
    FILE* keyFile = std::fopen(publicKeyPath.c_str(), "rbe");
    if (keyFile == nullptr) {
        Say(cause, "cannot open the public key " + publicKeyPath + ": " + std::strerror(errno));
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr));
    std::fclose(keyFile);
    if (key == nullptr) {
        Say(cause, publicKeyPath + " is not a PEM public key");
        return false;
    }

    FILE* sigFile = std::fopen(signaturePath.c_str(), "rbe");
    if (sigFile == nullptr) {
        Say(cause, "cannot open the signature " + signaturePath + ": " + std::strerror(errno));
        return false;
    }
    std::vector<unsigned char> signature(kMaxSignatureBytes + 1);
    size_t sigLen = std::fread(signature.data(), 1, signature.size(), sigFile);
    std::fclose(sigFile);
    if (sigLen == 0 || sigLen > kMaxSignatureBytes) {
        Say(cause, "the signature " + signaturePath + " has no plausible length");
        return false;
    }
    signature.resize(sigLen);

    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
        Say(cause, "out of memory");
        return false;
    }
    EVP_PKEY_CTX* pctx = nullptr;
    const int type = EVP_PKEY_get_base_id(key.get());
    bool ready = false;
    if (type == EVP_PKEY_ED25519) {
        ready = EVP_DigestVerifyInit(ctx.get(), &pctx, nullptr, nullptr, key.get()) == 1;
    } else if (type == EVP_PKEY_RSA) {
        ready = EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    if (!ready) {
        Say(cause, publicKeyPath + " is neither an Ed25519 nor an RSA key");
        return false;
    }
    static const uint8_t kEmpty = 0;
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         data != nullptr ? data : &kEmpty, size) != 1) {
        Say(cause, "the signature " + signaturePath + " does not verify with " + publicKeyPath);
        return false;
    }
    return true;
}

bool Sha256OfFile(const std::string& path, std::string* hex, uint64_t* size, std::string* cause) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Say(cause, std::strerror(errno));
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> block(kHashBlock);
    uint64_t total = 0;
    while (ok) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Say(cause, std::strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) == 1;
        total += static_cast<uint64_t>(n);
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx.get(), digest, &digestLen) == 1;
    if (!ok) {
        if (cause != nullptr && cause->empty()) *cause = "cannot hash";
        return false;
    }
    *hex = LowerHex(digest, digestLen);
    if (size != nullptr) *size = total;
    return true;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    static const uint8_t kEmpty = 0;
    EVP_Digest(data != nullptr ? data : &kEmpty, size, digest, &digestLen, EVP_sha256(), nullptr);
    return LowerHex(digest, digestLen);
}

}  // namespace pelmo
