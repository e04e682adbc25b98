#include "sim/server/installer_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/formats/signature_check.h"

namespace pelmo::sim {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// An empty file gives an empty buffer and true; false means the open failed or the stream reported
// a read error.
bool ReadAll(const std::string& path, std::vector<unsigned char>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool WriteReleaseStatement(const std::string& keyPath, const std::string& installer,
                           uint32_t buildNum, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    std::vector<unsigned char> data;
    if (!ReadAll(installer, &data)) {
        *error = "cannot read " + installer;
        return false;
    }
    const std::string hex = Sha256Hex(data.data(), data.size());
    // Only the last path component is signed: in "/tmp/a.run" the slash is at 4, so the name is
    // "a.run". The files can then move to another folder together.
    size_t slash = installer.rfind('/');
    std::string name = slash == std::string::npos ? installer : installer.substr(slash + 1);
    std::string statement = "[RELEASE]\nBuildNum=" + std::to_string(buildNum) +
                            "\nFileName=" + name + "\nSize=" + std::to_string(data.size()) +
                            "\nSHA256=" + hex + "\n";
    const std::string path = installer + ".release";
    // The signature covers exactly the bytes written below and is put in place before the
    // statement. If signing fails, an existing .release file is left as it was.
    if (!SignContent(keyPath, statement, path + ".sig", error)) return false;
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << statement;
        if (!out.good()) {
            *error = "cannot write " + temp;
            return false;
        }
    }
    // The rename swaps the file in one step, so a reader sees either the old statement or the
    // whole new one.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool SignContent(const std::string& keyPath, std::string_view content,
                 const std::string& signaturePath, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    FILE* keyFile = std::fopen(keyPath.c_str(), "rb");
    if (keyFile == nullptr) {
        *error = "cannot open the key " + keyPath;
        return false;
    }
    // With no callback given, OpenSSL asks on the terminal for the passphrase of an encrypted key.
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
    std::fclose(keyFile);
    if (key == nullptr) {
        *error = keyPath + " is not a PEM private key";
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
        *error = "out of memory";
        return false;
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = false;
    if (type == EVP_PKEY_ED25519) {
        // Ed25519 has its hash built in, so the digest must be null here; naming one makes the
        // call fail.
        ok = EVP_DigestSignInit(ctx.get(), &pctx, nullptr, nullptr, key.get()) == 1;
    } else if (type == EVP_PKEY_RSA) {
        // The context owns pctx, so it is not freed here. Padding and salt length can only be set
        // between this call and the signing.
        ok = EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    } else {
        *error = "the key must be Ed25519 or RSA";
        return false;
    }
    size_t length = 0;
    // The first call, with a null buffer, only asks for the room needed: 64 bytes for Ed25519, 256
    // for a 2048-bit RSA key. The second call signs.
    ok = ok && EVP_DigestSign(ctx.get(), nullptr, &length, data, content.size()) == 1;
    std::vector<unsigned char> signature(length);
    ok = ok && EVP_DigestSign(ctx.get(), signature.data(), &length, data, content.size()) == 1;
    if (!ok) {
        *error = "signing failed";
        return false;
    }
    // The second call stored the real length, which may be smaller than the room asked for.
    signature.resize(length);
    const std::string temp = signaturePath + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(signature.data()),
                  static_cast<std::streamsize>(signature.size()));
        if (!out.good()) {
            *error = "cannot write " + temp;
            return false;
        }
    }
    if (std::rename(temp.c_str(), signaturePath.c_str()) != 0) {
        std::remove(temp.c_str());
        *error = "cannot write " + signaturePath;
        return false;
    }
    return true;
}

}  // namespace pelmo::sim
