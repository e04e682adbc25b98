#include "platform/fota/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fota/fota_codes.h"
#include "tests/support/temp_folder.h"

namespace pelmo::fota {
namespace {

class SessionStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(m_folder.Path().empty()); }
    void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static PackageFile Entry(const std::string& name, const std::string& bytes) {
        return {name, static_cast<uint32_t>(bytes.size()),
                Sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
    }
    test::TempFolder m_folder;
    std::string m_root = m_folder.Path();
};

TEST_F(SessionStoreTest, FilesAreHandedOutOnlyWhenTheyMatch) {
    std::string folder = SessionFolderFor(m_root, "603-ABC", "V2");
    SessionManifest m{"603-ABC", "V2", {Entry("U.bin", "uboot"), Entry("E.bin", "")}, true};
    ASSERT_EQ(WriteManifest(folder, m), kDone);
    Write(folder + "/U.bin", "uboot");
    Write(folder + "/E.bin", "");

    std::vector<uint8_t> bytes;
    ASSERT_EQ(ReadVerifiedFile(folder, m.files[0], &bytes), kDone);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "uboot");
    ASSERT_EQ(ReadVerifiedFile(folder, m.files[1], &bytes), kDone);
    EXPECT_TRUE(bytes.empty());

    Write(folder + "/U.bin", "uboox");  // same size, other content
    EXPECT_EQ(ReadVerifiedFile(folder, m.files[0], &bytes), kBadCheckSum);
    EXPECT_TRUE(bytes.empty());
    Write(folder + "/U.bin", "uboot!");
    EXPECT_EQ(ReadVerifiedFile(folder, m.files[0], &bytes), kBadCheckSum);
    std::filesystem::remove(folder + "/U.bin");
    EXPECT_EQ(ReadVerifiedFile(folder, m.files[0], &bytes), kFileNotFound);
}

TEST_F(SessionStoreTest, ListingSkipsFoldersWithoutAReadableManifest) {
    ASSERT_EQ(
        WriteManifest(SessionFolderFor(m_root, "700-XYZ", "V9"), {"700-XYZ", "V9", {}, false}),
        kDone);
    ASSERT_EQ(WriteManifest(SessionFolderFor(m_root, "603-ABC", "V2"),
                            {"603-ABC", "V2", {Entry("U.bin", "u")}, true}),
              kDone);
    std::filesystem::create_directories(m_root + "/stray");
    std::string broken = SessionFolderFor(m_root, "BROKEN", "V1");
    std::filesystem::create_directories(broken);
    Write(broken + "/.manifest.json", "{\"cuRef\":1}");

    std::vector<StoredSession> sessions = ListSessions(m_root);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].manifest.strCuRef, "603-ABC");
    EXPECT_TRUE(sessions[0].manifest.bComplete);
    ASSERT_EQ(sessions[0].manifest.files.size(), 1u);
    EXPECT_EQ(sessions[1].manifest.strVersion, "V9");

    ASSERT_EQ(RemoveSession(sessions[0].strFolder), kDone);
    EXPECT_EQ(ListSessions(m_root).size(), 1u);
    EXPECT_TRUE(ListSessions(m_root + "/missing").empty());
}

}  // namespace
}  // namespace pelmo::fota
