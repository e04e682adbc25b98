/*
 * Makes, parses and verifies password hashes written as scheme, iteration count, salt and digest
 * joined by "$".
 */
#include "sim/server/password_hash.h"

#include <gtest/gtest.h>

namespace pelmo::sim {
namespace {

// The low count of 1000 keeps the test quick. Verification must go through the parsed form, which
// carries the salt and count needed to repeat the derivation.
TEST(PasswordHashTest, MadeHashVerifiesOnlyItsPassword) {
    std::string encoded;
    ASSERT_TRUE(MakePasswordHash("s3cret", 1000, &encoded));
    EXPECT_EQ(encoded.rfind("pbkdf2-sha256$1000$", 0), 0u);
    PasswordHash hash;
    ASSERT_TRUE(ParsePasswordHash(encoded, &hash));
    EXPECT_TRUE(VerifyPassword("s3cret", hash));
    EXPECT_FALSE(VerifyPassword("s3creT", hash));
    EXPECT_FALSE(VerifyPassword("", hash));

    std::string again;
    ASSERT_TRUE(MakePasswordHash("s3cret", 1000, &again));
    EXPECT_NE(again, encoded);  // a fresh salt each time
}

TEST(PasswordHashTest, MalformedHashesAreRefused) {
    // 64 hex digits are the 32 bytes of a SHA-256 result, so entries using it fail on another
    // field, such as the odd-length salt "000".
    const std::string hex32(64, 'a');
    for (const std::string& bad :
         {std::string(""), "sha1$1000$00$" + hex32, "pbkdf2-sha256$0$00$" + hex32,
          "pbkdf2-sha256$99999999$00$" + hex32, "pbkdf2-sha256$1x$00$" + hex32,
          "pbkdf2-sha256$1000$0g$" + hex32, "pbkdf2-sha256$1000$000$" + hex32,
          std::string("pbkdf2-sha256$1000$00$abcd"), "pbkdf2-sha256$1000$00$" + hex32 + "$x",
          std::string("pbkdf2-sha256$1000$00")}) {
        SCOPED_TRACE(bad);
        PasswordHash hash;
        EXPECT_FALSE(ParsePasswordHash(bad, &hash));
    }
}

}  // namespace
}  // namespace pelmo::sim
