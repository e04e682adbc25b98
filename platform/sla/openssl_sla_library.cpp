#include "platform/sla/openssl_sla_library.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings/private_file.h"
#include "core/platform_api/platform.h"

namespace pelmo {

namespace {

constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr size_t kEd25519SignatureLen = 64;

void LogLine(const std::string& line) {
    // Falls back to stderr when the platform has no eboot library set, so that a refusal is still
    // reported.
    EbootLibrary* log = ThePlatform().eboot;
    if (log != nullptr) {
        log->EbootLogLine(line.c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Never asks for a pass phrase: an encrypted key fails to load.
int NoPassphrase(char*, int, int, void*) {
    // Passing a callback at all keeps OpenSSL from prompting on the terminal, which would block
    // the challenge.
    return 0;
}

// Reads the private key, refusing a file that others may read. Returns
// null after logging why.
PkeyPtr LoadPrivateKey(const std::string& path) {
    if (path.empty()) {
        LogLine("SLA: no key file is configured (SlaKeyFile)");
        return nullptr;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        LogLine("SLA: cannot open key file " + path + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
        close(fd);
        LogLine("SLA: key file " + path + " is not a small regular file");
        return nullptr;
    }
    if (const std::string problem = SecretAccessProblem(st.st_mode, st.st_gid, BenchGroup());
        !problem.empty()) {
        close(fd);
        LogLine("SLA: key file " + path + " refused: " + problem + "; " + kSecretAccessFix);
        return nullptr;
    }
    std::string pem(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < pem.size()) {
        ssize_t n = read(fd, pem.data() + got, pem.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    pem.resize(got);

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr);
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        LogLine("SLA: key file " + path + " does not hold an unencrypted Ed25519 private key");
        return nullptr;
    }
    return key;
}

}  // namespace

OpenSslSlaLibrary::OpenSslSlaLibrary(SlaConfig config) : m_config(std::move(config)) {}

int OpenSslSlaLibrary::SlaEntry1(uint32_t /*arg*/, const uint8_t* challenge, uint32_t challengeLen,
                                 uint8_t** answer, uint32_t* answerLen) {
    if (answer == nullptr || answerLen == nullptr || (challenge == nullptr && challengeLen != 0)) {
        LogLine("SLA: challenge arguments missing");
        return kSlaChallengeFailed;
    }
    *answer = nullptr;
    *answerLen = 0;
    PkeyPtr key = LoadPrivateKey(m_config.keyFile);
    if (!key) return kSlaKeyFileRefused;

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    auto* out = static_cast<uint8_t*>(std::malloc(kEd25519SignatureLen));
    size_t outLen = kEd25519SignatureLen;
    // Gives the signing call a valid pointer when an empty challenge is passed as null.
    static const uint8_t kEmpty = 0;
    // Ed25519 does its own hashing, so no digest is named and the whole message goes in one call.
    // outLen enters as the buffer's capacity and returns as the signature's length.
    if (!ctx || out == nullptr ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out, &outLen, challenge ? challenge : &kEmpty, challengeLen) !=
            1 ||
        outLen != kEd25519SignatureLen) {
        std::free(out);
        LogLine("SLA: signing the challenge failed");
        return kSlaChallengeFailed;
    }
    *answer = out;
    *answerLen = static_cast<uint32_t>(outLen);
    return 0;
}

int OpenSslSlaLibrary::SlaEntry2(uint32_t /*arg*/, uint8_t* answer) {
    std::free(answer);
    return 0;
}

}  // namespace pelmo
