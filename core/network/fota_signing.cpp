#include "core/network/fota_signing.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/settings/ini_file.h"
#include "core/settings/private_file.h"

namespace pelmo {

namespace {

constexpr const char* kIdSection = "FOTA";
constexpr size_t kMaxKeyFileBytes = 4096;

struct SigningKey {
    uint32_t nId = 0;
    std::vector<uint8_t> der;
};

std::mutex g_keyMutex;
std::vector<SigningKey> g_keys;  // empty or kFotaKeyCount entries
uint32_t g_nClientId = 0;
std::atomic<int> g_nLastKey{0};

void Wipe(std::vector<SigningKey>& keys) {
    for (SigningKey& key : keys)
        if (!key.der.empty()) OPENSSL_cleanse(key.der.data(), key.der.size());
    keys.clear();
}

EVP_PKEY* DecodeKey(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

bool IsDsa1024x160(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_DSA) return false;
    BIGNUM* q = nullptr;
    bool ok = EVP_PKEY_get_bits(key) == 1024 && EVP_PKEY_get_bn_param(key, "q", &q) == 1 &&
              BN_num_bits(q) == 160;
    BN_free(q);
    return ok;
}

bool ReadKeyFile(const std::string& path, std::vector<uint8_t>* der, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "FOTA signing key " + path + " is missing";
        return false;
    }
    if (const std::string problem = SecretAccessProblem(st.st_mode, st.st_gid, BenchGroup());
        !problem.empty()) {
        *error = "FOTA signing key " + path + " refused: " + problem + "; " + kSecretAccessFix;
        return false;
    }
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxKeyFileBytes) {
        *error = "FOTA signing key " + path + " has an impossible size";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    der->assign(static_cast<size_t>(st.st_size), 0);
    in.read(reinterpret_cast<char*>(der->data()), st.st_size);
    if (in.gcount() != st.st_size) {
        OPENSSL_cleanse(der->data(), der->size());
        der->clear();
        *error = "FOTA signing key " + path + " cannot be read";
        return false;
    }
    return true;
}

}  // namespace

bool IsFotaSigningKey(const std::vector<uint8_t>& der) {
    EVP_PKEY* key = DecodeKey(der);
    bool ok = IsDsa1024x160(key);
    EVP_PKEY_free(key);
    return ok;
}

bool ParseFotaId(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool LoadFotaSigningKeys(const std::string& folder, std::string* error) {
    std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string iniPath = base + "keys.ini";
    IniDocument ini = IniDocument::Load(iniPath);
    uint32_t clientId = 0;
    if (!ParseFotaId(ini.ReadText(kIdSection, "ClientId", ""), &clientId)) {
        *error = iniPath + ": \"ClientId\" of section \"FOTA\" is missing or not a 32-bit number";
        UnloadFotaSigningKeys();
        return false;
    }
    std::vector<SigningKey> keys(kFotaKeyCount);
    for (int i = 0; i < kFotaKeyCount; ++i) {
        std::string idKey = "Key" + std::to_string(i) + "Id";
        if (!ParseFotaId(ini.ReadText(kIdSection, idKey, ""), &keys[i].nId)) {
            *error = iniPath + ": \"" + idKey + "\" is missing or not a 32-bit number";
            Wipe(keys);
            UnloadFotaSigningKeys();
            return false;
        }
        std::string path = base + "key" + std::to_string(i) + ".der";
        if (!ReadKeyFile(path, &keys[i].der, error)) {
            Wipe(keys);
            UnloadFotaSigningKeys();
            return false;
        }
        if (!IsFotaSigningKey(keys[i].der)) {
            *error = "FOTA signing key " + path +
                     " is not a DSA private key with a 1024-bit prime and a 160-bit subgroup";
            Wipe(keys);
            UnloadFotaSigningKeys();
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(g_keyMutex);
    Wipe(g_keys);
    g_keys = std::move(keys);
    g_nClientId = clientId;
    g_nLastKey.store(0);
    return true;
}

void UnloadFotaSigningKeys() {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    Wipe(g_keys);
    g_nClientId = 0;
    g_nLastKey.store(0);
}

int OnFotaSign(uint8_t* signature, uint32_t* signatureLen, uint32_t bufferSize, const uint8_t* data,
               uint32_t dataLen) {
    if (signature == nullptr || signatureLen == nullptr || (data == nullptr && dataLen != 0))
        return 1;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    if (g_keys.empty()) return 1;
    int index = std::rand() % kFotaKeyCount;
    g_nLastKey.store(index);

    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data == nullptr ? reinterpret_cast<const unsigned char*>("") : data, dataLen, digest);
    EVP_PKEY* key = DecodeKey(g_keys[static_cast<size_t>(index)].der);
    if (key == nullptr) return 1;
    std::fill(signature, signature + bufferSize, 0xFF);
    int rc = 1;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t length = bufferSize;
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
        EVP_PKEY_sign(ctx, signature, &length, digest, sizeof digest) == 1) {
        *signatureLen = static_cast<uint32_t>(length);
        rc = 0;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return rc;
}

int OnFotaKeyId(uint32_t, uint32_t* id) {
    if (id == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    *id = g_keys.empty() ? 0 : g_keys[static_cast<size_t>(g_nLastKey.load())].nId;
    return 0;
}

int OnFotaClientId(uint32_t, uint32_t* id) {
    if (id == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    *id = g_nClientId;
    return 0;
}

const FotaCallbacks& ToolFotaCallbacks() {
    static const FotaCallbacks callbacks{OnFotaSign, OnFotaKeyId, OnFotaClientId};
    return callbacks;
}

}  // namespace pelmo
