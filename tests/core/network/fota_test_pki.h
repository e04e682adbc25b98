// Key material for the FOTA tests, made fresh by the test:
// ten DSA signing keys with their key files, and a self-signed certificate
// for 127.0.0.1 that the client trusts as its CA file.
#pragma once

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace pelmo::test {

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes key0.der..key9.der (mode 600) and keys.ini into `folder`, and the
// public keys with keys.json into `folder`/public. Ids are base + i.
inline bool MakeFotaKeyFolder(const std::string& folder, uint32_t idBase, uint32_t clientId) {
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/public");
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    bool ok = pctx && EVP_PKEY_paramgen_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) == 1 &&
              EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160) == 1 &&
              EVP_PKEY_paramgen(pctx, &params) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!ok) return false;
    std::string ini = "[FOTA]\nClientId=" + std::to_string(clientId) + "\n";
    nlohmann::json keys = nlohmann::json::array();
    for (int i = 0; i < 10 && ok; ++i) {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
        EVP_PKEY* key = nullptr;
        ok = kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &key) == 1;
        EVP_PKEY_CTX_free(kctx);
        if (!ok) break;
        unsigned char* der = nullptr;
        int len = i2d_PrivateKey(key, &der);
        std::string path = folder + "/key" + std::to_string(i) + ".der";
        WriteBytes(path, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
        OPENSSL_free(der);
        chmod(path.c_str(), 0600);
        std::string pub = folder + "/public/key" + std::to_string(i) + ".pub.pem";
        FILE* f = std::fopen(pub.c_str(), "wb");
        ok = f && PEM_write_PUBKEY(f, key) == 1;
        if (f) std::fclose(f);
        EVP_PKEY_free(key);
        uint32_t id = idBase + static_cast<uint32_t>(i);
        ini += "Key" + std::to_string(i) + "Id=" + std::to_string(id) + "\n";
        keys.push_back({{"id", id}, {"file", "key" + std::to_string(i) + ".pub.pem"}});
    }
    EVP_PKEY_free(params);
    WriteBytes(folder + "/keys.ini", ini);
    nlohmann::json list = {{"clientIds", {clientId}}, {"keys", keys}};
    WriteBytes(folder + "/public/keys.json", list.dump(2));
    return ok;
}

// A self-signed certificate for 127.0.0.1 and localhost (or the names of
// `altNames`, as "IP:...,DNS:...") with its key.
inline bool MakeServerCertificate(const std::string& certPath, const std::string& keyPath,
                                  const char* altNames = "IP:127.0.0.1,DNS:localhost") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Pelmo test server"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, altNames},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
            X509_EXTENSION_free(ext);
        }
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* c = std::fopen(certPath.c_str(), "wb");
        FILE* k = std::fopen(keyPath.c_str(), "wb");
        ok = c && k && PEM_write_X509(c, cert) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) std::fclose(c);
        if (k) std::fclose(k);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace pelmo::test
