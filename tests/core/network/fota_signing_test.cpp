#include "core/network/fota_signing.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "fota_test_pki.h"

namespace pelmo {
namespace {

using test::TempFolder;

class FotaSigningTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_keys = new TempFolder;
        ASSERT_TRUE(test::MakeFotaKeyFolder(s_keys->Path(), 9100, 4242));
    }
    static void TearDownTestSuite() {
        delete s_keys;
        s_keys = nullptr;
    }
    void TearDown() override { UnloadFotaSigningKeys(); }

    // A copy of the good key folder to spoil.
    std::string CopyKeys() {
        std::filesystem::copy(s_keys->Path(), m_copy.Path() + "/k",
                              std::filesystem::copy_options::recursive);
        return m_copy.Path() + "/k";
    }

    static bool Verifies(int keyIndex, const uint8_t* sig, uint32_t sigLen,
                         const std::string& data) {
        std::string pem = s_keys->Path() + "/public/key" + std::to_string(keyIndex) + ".pub.pem";
        FILE* f = std::fopen(pem.c_str(), "rb");
        if (!f) return false;
        EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
                  EVP_PKEY_verify(ctx, sig, sigLen, digest, sizeof digest) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return ok;
    }

    static TempFolder* s_keys;
    TempFolder m_copy;
};

TempFolder* FotaSigningTest::s_keys = nullptr;

TEST_F(FotaSigningTest, SignsWithThePickedKeyAndNamesIt) {
    std::string error;
    ASSERT_TRUE(LoadFotaSigningKeys(s_keys->Path(), &error)) << error;
    uint32_t id = 0;
    ASSERT_EQ(OnFotaKeyId(0, &id), 0);
    EXPECT_EQ(id, 9100u);  // the first key before any signing
    ASSERT_EQ(OnFotaClientId(0, &id), 0);
    EXPECT_EQ(id, 4242u);

    const std::string data = "{\"request\":\"query\"}";
    for (int round = 0; round < 12; ++round) {
        uint8_t sig[128];
        uint32_t sigLen = 0;
        ASSERT_EQ(
            OnFotaSign(sig, &sigLen, sizeof sig, reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<uint32_t>(data.size())),
            0);
        ASSERT_GT(sigLen, 0u);
        ASSERT_LE(sigLen, 48u);
        for (uint32_t i = sigLen; i < sizeof sig; ++i) ASSERT_EQ(sig[i], 0xFF);
        ASSERT_EQ(OnFotaKeyId(0, &id), 0);
        ASSERT_GE(id, 9100u);
        ASSERT_LT(id, 9110u);
        EXPECT_TRUE(Verifies(static_cast<int>(id - 9100), sig, sigLen, data));
        EXPECT_FALSE(Verifies(static_cast<int>(id - 9100), sig, sigLen, data + " "));
    }
}

TEST_F(FotaSigningTest, SigningFailsWithoutRoomOrKeys) {
    uint8_t sig[128];
    uint32_t sigLen = 0;
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(OnFotaSign(sig, &sigLen, sizeof sig, data, sizeof data), 1);  // nothing loaded
    std::string error;
    ASSERT_TRUE(LoadFotaSigningKeys(s_keys->Path(), &error)) << error;
    EXPECT_EQ(OnFotaSign(sig, &sigLen, 8, data, sizeof data), 1);
    EXPECT_EQ(sig[7], 0xFF);
    EXPECT_EQ(OnFotaSign(nullptr, &sigLen, sizeof sig, data, sizeof data), 1);
    EXPECT_EQ(ToolFotaCallbacks().pfnSign, &OnFotaSign);
    EXPECT_EQ(ToolFotaCallbacks().pfnKeyId, &OnFotaKeyId);
    EXPECT_EQ(ToolFotaCallbacks().pfnClientId, &OnFotaClientId);
}

TEST_F(FotaSigningTest, BadKeyFoldersAreRefusedAndLeaveNoKeys) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& folder);
        const char* message;
    };
    const Case cases[] = {
        {"readable by others", [](const std::string& k) { chmod((k + "/key3.der").c_str(), 0644); },
         "others have access (mode 0644)"},
        {"group readable", [](const std::string& k) { chmod((k + "/key0.der").c_str(), 0640); },
         "not the pelmo group"},
        {"missing key", [](const std::string& k) { std::filesystem::remove(k + "/key9.der"); },
         "key9.der is missing"},
        {"not a key",
         [](const std::string& k) {
             test::WriteBytes(k + "/key4.der", std::string(447, 'z'));
             chmod((k + "/key4.der").c_str(), 0600);
         },
         "is not a DSA private key"},
        {"no client id",
         [](const std::string& k) { test::WriteBytes(k + "/keys.ini", "[FOTA]\nKey0Id=1\n"); },
         "ClientId"},
        {"bad key id",
         [](const std::string& k) {
             std::string ini = test::ReadBytes(k + "/keys.ini");
             ini.replace(ini.find("Key5Id=") + 7, 4, "x999");
             test::WriteBytes(k + "/keys.ini", ini);
         },
         "Key5Id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(m_copy.Path() + "/k", ec);
        std::string folder = CopyKeys();
        std::string error;
        ASSERT_TRUE(LoadFotaSigningKeys(folder, &error)) << error;
        c.spoil(folder);
        EXPECT_FALSE(LoadFotaSigningKeys(folder, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        uint8_t sig[128];
        uint32_t sigLen = 0;
        const uint8_t data[] = {1};
        EXPECT_EQ(OnFotaSign(sig, &sigLen, sizeof sig, data, 1), 1);
    }
}

}  // namespace
}  // namespace pelmo
