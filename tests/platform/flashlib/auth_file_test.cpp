/*
 * Checks the small text file that names a public key by its id. A table drives the parser through
 * good and bad texts, and the remaining tests go through real files: reading ones that must be
 * refused, and writing one from a generated key pair and reading it back. Functions return 0 for
 * success or a status code, and the tests expect the exact code.
 */
#include "platform/flashlib/auth_file.h"

#include <gtest/gtest.h>

#include "platform/flashlib/status_codes.h"
#include "platform/sla/sla_keys.h"
#include "tests/support/temp_folder.h"

namespace pelmo::flashlib {
namespace {

using test::TempFolder;

// A well-formed id is 64 lower-case hex digits; the table shows that 63 digits, upper case and "g"
// are refused.
const std::string kKeyId(64, 'a');

struct AuthCase {
    // Becomes the end of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    std::string text;
    int expected;
};

class AuthFileParseTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthFileParseTest, GivesItsStatus) {
    AuthKey key;
    EXPECT_EQ(ParseAuthFile(GetParam().text, key), GetParam().expected);
    if (GetParam().expected == 0) {
        EXPECT_EQ(key.keyId, kKeyId);
    } else {
        // A refused text must leave no id behind, even where a valid key line came first, as in
        // TwoKeys and UnknownLine.
        EXPECT_TRUE(key.keyId.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthFileParseTest,
    ::testing::Values(
        AuthCase{"Good", "PELMO-AUTH 1\nkey_id=" + kKeyId + "\n", 0},
        AuthCase{"NoFinalNewline", "PELMO-AUTH 1\nkey_id=" + kKeyId, 0},
        AuthCase{"CrLf", "PELMO-AUTH 1\r\nkey_id=" + kKeyId + "\r\n", 0},
        AuthCase{"BlankLines", "PELMO-AUTH 1\n\nkey_id=" + kKeyId + "\n\n", 0},
        AuthCase{"Empty", "", status::kBadAuthFile},
        AuthCase{"OtherFile", "[GENERAL]\nkey_id=" + kKeyId + "\n", status::kBadAuthFile},
        AuthCase{"DaFile", std::string("PELMO-DA\1\0\0\0", 12), status::kBadAuthFile},
        AuthCase{"NoKey", "PELMO-AUTH 1\n", status::kBadAuthFile},
        AuthCase{"ShortKey", "PELMO-AUTH 1\nkey_id=" + kKeyId.substr(1) + "\n",
                 status::kBadAuthFile},
        AuthCase{"UpperCaseKey", "PELMO-AUTH 1\nkey_id=" + std::string(64, 'A') + "\n",
                 status::kBadAuthFile},
        AuthCase{"NotHex", "PELMO-AUTH 1\nkey_id=" + std::string(64, 'g') + "\n",
                 status::kBadAuthFile},
        AuthCase{"TwoKeys", "PELMO-AUTH 1\nkey_id=" + kKeyId + "\nkey_id=" + kKeyId + "\n",
                 status::kBadAuthFile},
        AuthCase{"UnknownLine", "PELMO-AUTH 1\nkey_id=" + kKeyId + "\nowner=x\n",
                 status::kBadAuthFile},
        AuthCase{"BadVersionField", "PELMO-AUTH one\nkey_id=" + kKeyId + "\n",
                 status::kBadAuthFile},
        AuthCase{"LaterVersion", "PELMO-AUTH 2\nkey_id=" + kKeyId + "\n",
                 status::kAuthVersionUnsupported}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuthFileTest, FilesThatCannotBeAuthenticationFiles) {
    TempFolder dir;
    AuthKey key;
    EXPECT_EQ(ReadAuthFile(dir.File("absent.auth"), key), status::kFileNotFound);
    std::string big = dir.Write("big.auth", "PELMO-AUTH 1\n" + std::string(8192, '#'));
    EXPECT_EQ(ReadAuthFile(big, key), status::kBadAuthFile);
    // The explicit length keeps the zero byte: 13 bytes of header line, 7 of "key_id=" and the
    // zero make 21. The valid id after it must not rescue the file.
    std::string nul = dir.Write("nul.auth", std::string("PELMO-AUTH 1\nkey_id=\0", 21) + kKeyId);
    EXPECT_EQ(ReadAuthFile(nul, key), status::kBadAuthFile);
}

TEST(AuthFileTest, WrittenFromPublicKeyReadsBackWithItsKeyId) {
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(sla::GenerateKeyPair(dir.File("sla.key"), dir.File("sla.pub"), &error)) << error;
    std::string keyId;
    ASSERT_EQ(KeyIdOfPublicKey(dir.File("sla.pub"), keyId), 0);
    // The id takes two routes, straight from the public key and through the written file, and both
    // must agree.
    ASSERT_EQ(WriteAuthFile(dir.File("model.auth"), dir.File("sla.pub")), 0);
    AuthKey key;
    ASSERT_EQ(ReadAuthFile(dir.File("model.auth"), key), 0);
    EXPECT_EQ(key.keyId, keyId);

    // A second key pair has another id.
    ASSERT_TRUE(sla::GenerateKeyPair(dir.File("b.key"), dir.File("b.pub"), &error)) << error;
    std::string other;
    ASSERT_EQ(KeyIdOfPublicKey(dir.File("b.pub"), other), 0);
    // Rules out an id that is the same for every key.
    EXPECT_NE(other, keyId);
}

TEST(AuthFileTest, WriterRefusesWhatIsNotAnEd25519PublicKey) {
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(sla::GenerateKeyPair(dir.File("sla.key"), dir.File("sla.pub"), &error)) << error;
    // All three refused writes aim at this one path, so the last check shows that none of them
    // left a file there.
    std::string out = dir.File("model.auth");
    EXPECT_EQ(WriteAuthFile(out, dir.File("absent.pub")), status::kFileNotFound);
    EXPECT_EQ(WriteAuthFile(out, dir.Write("text.pub", "not a key\n")), status::kBadAuthFile);
    // The private key file is no public key.
    EXPECT_EQ(WriteAuthFile(out, dir.File("sla.key")), status::kBadAuthFile);
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace pelmo::flashlib
