/*
 * Makes Ed25519 key pairs as PEM files and checks signatures against the public half.
 * GenerateKeyPair encodes both halves in memory before it touches the disk, then has
 * WriteFileAtomic store the private one first. VerifyAnswer rereads the public key at each call
 * and gives the same false for bad arguments, an unusable key file and a wrong signature.
 */
#include "platform/sla/sla_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmo::sla {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The data pointer still belongs to the BIO, hence the copy into a string.
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Writes `text` to `path` with `mode` through a temporary file in the same
// folder.
bool WriteFileAtomic(const std::string& path, const std::string& text, mode_t mode,
                     std::string* error) {
    // A rename replaces the target in one step only within a file system, so the temporary file
    // sits beside it.
    std::string temp = path + ".tmp-XXXXXX";
    std::vector<char> templ(temp.begin(), temp.end());
    // mkostemp overwrites the X characters in place and needs a writable, null-terminated buffer.
    templ.push_back('\0');
    int fd = mkostemp(templ.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // fchmod is not subject to the umask, so the file gets exactly the requested mode.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // incomplete contents.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(templ.data(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(templ.data());
        return false;
    }
    return true;
}

}  // namespace

bool GenerateKeyPair(const std::string& privateKeyFile, const std::string& publicKeyFile,
                     std::string* error) {
    // Lets callers pass null for error, so the code below can assign to it without a test.
    std::string ignored;
    if (error == nullptr) error = &ignored;
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) {
        *error = "Ed25519 key generation failed";
        return false;
    }
    BioPtr priv(BIO_new(BIO_s_mem()));
    BioPtr pub(BIO_new(BIO_s_mem()));
    if (!priv || !pub ||
        PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
        *error = "cannot encode the key pair";
        return false;
    }
    std::string privText = BioText(priv.get());
    bool ok = WriteFileAtomic(privateKeyFile, privText, 0600, error) &&
              WriteFileAtomic(publicKeyFile, BioText(pub.get()), 0644, error);
    OPENSSL_cleanse(privText.data(), privText.size());
    if (!ok) unlink(privateKeyFile.c_str());
    return ok;
}

bool VerifyAnswer(const std::string& publicKeyFile, const uint8_t* message, uint32_t messageLen,
                  const uint8_t* signature, uint32_t signatureLen) {
    if ((message == nullptr && messageLen != 0) || signature == nullptr || signatureLen != 64) {
        return false;
    }
    BioPtr bio(BIO_new_file(publicKeyFile.c_str(), "r"));
    if (!bio) return false;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    static const uint8_t kEmpty = 0;
    // Only a result of 1 means a valid signature; a mismatch and an internal error both end as
    // false.
    bool ok =
        ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx, signature, signatureLen, message ? message : &kEmpty, messageLen) ==
            1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace pelmo::sla
