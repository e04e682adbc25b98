#include "platform/fota/session_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/formats/signature_check.h"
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

    std::shared_ptr<const MappedFile> mapped;
    ASSERT_EQ(MapVerifiedFile(folder, m.files[0], &mapped), kDone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), mapped->size()), "uboot");
    // The mapping keeps the verified bytes when the file is replaced or gone.
    Write(folder + "/U.tmp", "uboox");
    std::filesystem::rename(folder + "/U.tmp", folder + "/U.bin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data()), mapped->size()), "uboot");
    ASSERT_EQ(MapVerifiedFile(folder, m.files[1], &mapped), kDone);
    EXPECT_EQ(mapped->size(), 0u);

    // U.bin now has the same size and other content.
    EXPECT_EQ(MapVerifiedFile(folder, m.files[0], &mapped), kBadCheckSum);
    EXPECT_EQ(mapped, nullptr);
    Write(folder + "/U.bin", "uboot!");
    EXPECT_EQ(MapVerifiedFile(folder, m.files[0], &mapped), kBadCheckSum);
    std::filesystem::remove(folder + "/U.bin");
    EXPECT_EQ(MapVerifiedFile(folder, m.files[0], &mapped), kFileNotFound);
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
