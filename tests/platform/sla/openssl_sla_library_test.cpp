#include "platform/sla/openssl_sla_library.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/sla/sla_keys.h"
#include "tests/platform/sla/fake_log_library.h"
#include "tests/support/platform_guard.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

using test::TempFolder;

class SlaTest : public ::testing::Test {
  protected:
    SlaTest() : m_guard(MakePlatform()) {
        std::string error;
        EXPECT_TRUE(sla::GenerateKeyPair(Priv(), Pub(), &error)) << error;
    }
    Platform MakePlatform() {
        Platform p;
        p.eboot = &m_log;
        return p;
    }
    std::string Priv() const { return m_dir.File("sla.key"); }
    std::string Pub() const { return m_dir.File("sla.pub"); }

    // Signs `challenge` with the key file; the status, and the answer kept.
    int Sign(const std::string& keyFile, const std::vector<uint8_t>& challenge) {
        OpenSslSlaLibrary lib(SlaConfig{keyFile});
        uint8_t* answer = nullptr;
        uint32_t len = 0;
        int status = lib.SlaEntry1(0x10004, challenge.data(),
                                   static_cast<uint32_t>(challenge.size()), &answer, &len);
        m_answer.assign(answer, answer + len);
        EXPECT_EQ(lib.SlaEntry2(0x10004, answer), 0);
        return status;
    }

    TempFolder m_dir;
    test::FakeLogLibrary m_log;
    test::PlatformGuard m_guard;
    std::vector<uint8_t> m_answer;
};

TEST_F(SlaTest, KeyFilesHaveOwnerOnlyPrivateKey) {
    struct stat st {};
    ASSERT_EQ(stat(Priv().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(Pub().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SlaTest, AnswerVerifiesWithThePublicKeyOnlyForItsChallenge) {
    std::vector<uint8_t> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(Sign(Priv(), nonce), 0);
    ASSERT_EQ(m_answer.size(), 64u);
    EXPECT_TRUE(sla::VerifyAnswer(Pub(), nonce.data(), 16, m_answer.data(), 64));

    std::vector<uint8_t> other = nonce;
    other[0] ^= 1;
    EXPECT_FALSE(sla::VerifyAnswer(Pub(), other.data(), 16, m_answer.data(), 64));
    std::vector<uint8_t> bad = m_answer;
    bad[10] ^= 0x80;
    EXPECT_FALSE(sla::VerifyAnswer(Pub(), nonce.data(), 16, bad.data(), 64));
    EXPECT_FALSE(sla::VerifyAnswer(Pub(), nonce.data(), 16, m_answer.data(), 63));

    ASSERT_TRUE(sla::GenerateKeyPair(m_dir.File("b.key"), m_dir.File("b.pub"), nullptr));
    EXPECT_FALSE(sla::VerifyAnswer(m_dir.File("b.pub"), nonce.data(), 16, m_answer.data(), 64));
    EXPECT_FALSE(sla::VerifyAnswer(m_dir.File("none.pub"), nonce.data(), 16, m_answer.data(), 64));
}

TEST_F(SlaTest, EmptyChallengeIsSigned) {
    ASSERT_EQ(Sign(Priv(), {}), 0);
    EXPECT_TRUE(sla::VerifyAnswer(Pub(), nullptr, 0, m_answer.data(), 64));
}

TEST_F(SlaTest, KeyFileOpenToOthersIsRefusedWithALogLine) {
    for (mode_t mode : {0644, 0640, 0604, 0660}) {
        ASSERT_EQ(chmod(Priv().c_str(), mode), 0);
        EXPECT_EQ(Sign(Priv(), {1, 2, 3}), kSlaKeyFileRefused) << std::oct << mode;
        EXPECT_TRUE(m_answer.empty());
    }
    auto lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("refused"), std::string::npos);
    EXPECT_NE(lines[0].find("0644"), std::string::npos);
    EXPECT_EQ(lines[0].find("PRIVATE KEY"), std::string::npos);

    ASSERT_EQ(chmod(Priv().c_str(), 0400), 0);
    EXPECT_EQ(Sign(Priv(), {1, 2, 3}), 0);
}

TEST_F(SlaTest, MissingOrWrongKeysAreRefused) {
    auto write = [&](const std::string& name, const std::string& text) {
        std::string path = m_dir.File(name);
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        return path;
    };
    const std::string cases[] = {
        "",
        m_dir.File("missing.key"),
        m_dir.Path(),
        write("garbage.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
        write("public.key",
              [&] {
                  std::ifstream in(Pub());
                  return std::string(std::istreambuf_iterator<char>(in), {});
              }()),
    };
    for (const std::string& keyFile : cases) {
        EXPECT_EQ(Sign(keyFile, {9}), kSlaKeyFileRefused) << keyFile;
    }
    EXPECT_EQ(m_log.Lines().size(), std::size(cases));
}

TEST_F(SlaTest, MissingArgumentsFail) {
    OpenSslSlaLibrary lib(SlaConfig{Priv()});
    uint8_t* answer = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(lib.SlaEntry1(0, nullptr, 4, &answer, &len), kSlaChallengeFailed);
    uint8_t c = 1;
    EXPECT_EQ(lib.SlaEntry1(0, &c, 1, nullptr, &len), kSlaChallengeFailed);
    EXPECT_EQ(lib.SlaEntry1(0, &c, 1, &answer, nullptr), kSlaChallengeFailed);
    EXPECT_EQ(lib.SlaEntry2(0, nullptr), 0);
}

TEST_F(SlaTest, KeyGenerationFailureLeavesNoPrivateKey) {
    std::string error;
    EXPECT_FALSE(sla::GenerateKeyPair(m_dir.File("c.key"), m_dir.File("missing/c.pub"), &error));
    EXPECT_FALSE(error.empty());
    struct stat st {};
    EXPECT_NE(stat(m_dir.File("c.key").c_str(), &st), 0);
}

}  // namespace
}  // namespace pelmo
