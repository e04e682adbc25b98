// A disk that runs full (ENOSPC) or fails (EIO) under the NCK records, the
// settings file and the FOTA session: the write is reported with its cause,
// and what was on the disk before stays readable and whole.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/nck_record.h"
#include "core/formats/scrambled_file.h"
#include "core/platform_api/platform.h"
#include "core/settings/settings.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/session_store.h"
#include "platform/history/sqlite_history.h"
#include "tests/support/fuse_failing_disk.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scrambled_records.h"
#include "tests/support/scripted_prompt.h"
#include "tests/support/small_filesystem.h"

namespace pelmo {
namespace {

using Bytes = std::vector<uint8_t>;

// Binary mode keeps line ends as they are on the disk, so the comparisons below are byte for byte.
// A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The disk under test: its folder, and how it is made to fail.
class Disk {
  public:
    // The fixture destroys each disk through a pointer to this base, so the destructor has to be
    // virtual for the derived member to be released.
    virtual ~Disk() = default;
    virtual bool Ok() const = 0;
    virtual std::string Why() const = 0;
    virtual std::string Path() const = 0;
    virtual void Break() = 0;
    // The error the broken disk raises. The tests derive the expected message or code from it, so
    // one test body serves every kind of disk.
    virtual int Errno() const = 0;
};

class FullTmpfs : public Disk {
  public:
    bool Ok() const override { return m_disk.Ok(); }
    std::string Why() const override { return m_disk.Why(); }
    std::string Path() const override { return m_disk.Path(); }
    void Break() override { m_disk.Fill(); }
    int Errno() const override { return ENOSPC; }

  private:
    test::FullDisk m_disk{256 * 1024};
};

// A device-mapper disk switched to "error", or where device-mapper is missing
// the same EIO from a FUSE filesystem.
template <class Failing>
class ErrorDisk : public Disk {
  public:
    bool Ok() const override { return m_disk.Ok(); }
    std::string Why() const override { return m_disk.Why(); }
    std::string Path() const override { return m_disk.Path(); }
    // ASSERT_TRUE needs a function that returns void, and a failure leaves only Break(), not the
    // test that called it.
    void Break() override { ASSERT_TRUE(m_disk.StartFailing()); }
    int Errno() const override { return EIO; }

  private:
    Failing m_disk;
};

// One parameter of the suite. The disk is given as a function, not as an object, so that none is
// made while the tests are being registered; SetUp() calls it once for each test.
struct DiskKind {
    const char* name;
    std::function<std::unique_ptr<Disk>()> make;
};

const DiskKind kDisks[] = {
    {"enospc", [] { return std::make_unique<FullTmpfs>(); }},
    {"eio", [] { return std::make_unique<ErrorDisk<test::FailingDisk>>(); }},
    {"eio_fuse", [] { return std::make_unique<ErrorDisk<test::FuseFailingDisk>>(); }},
};

class BrokenDisk : public ::testing::TestWithParam<DiskKind> {
  protected:
    void SetUp() override {
        m_disk = GetParam().make();
        // A skip in SetUp() keeps the test body from running, so a machine that cannot provide
        // this disk reports a skipped test with the reason, not a failure.
        if (!m_disk->Ok()) GTEST_SKIP() << m_disk->Why();
    }
    std::unique_ptr<Disk> m_disk;
};

// Two records go in while the disk works, the third after it broke. The append must fail, name the
// cause, and leave a file that still reads as exactly the first two records in their order.
TEST_P(BrokenDisk, NckRecordIsReportedNotWrittenAndEarlierRecordsStay) {
    const std::string path = m_disk->Path() + "/AA_tech_2026-01-01.nck";
    for (const char* text : {"first\r\n", "second\r\n"}) {
        Bytes bytes = test::ScrambledRecord(text);
        std::string cause;
        ASSERT_TRUE(AppendNckBytes(path, bytes.data(), bytes.size(), &cause)) << cause;
    }
    m_disk->Break();
    // Larger than a page, so that it needs room the disk no longer has.
    Bytes large = test::ScrambledRecord(test::NoiseText(3 * 4096, 11));
    std::string cause;
    EXPECT_FALSE(AppendNckBytes(path, large.data(), large.size(), &cause));
    // Searched for, not compared, since the cause may hold more than the system's error text.
    EXPECT_NE(cause.find(std::strerror(m_disk->Errno())), std::string::npos) << cause;
    NckContent nck = ReadNckFile(path);
    EXPECT_EQ(nck.nStatus, NckStatus::kOk) << DescribeNckStatus(nck.nStatus);
    EXPECT_EQ(nck.records, (std::vector<std::string>{"first\r\n", "second\r\n"}));
}

TEST_P(BrokenDisk, SettingsWriteBackIsReportedAndTheFileKept) {
    const std::string before = "[GENERAL]\nDebugOn=0\nUserName=tech1\n";
    g_strSettingsFile = m_disk->Path() + "/pelmo.ini";
    {
        std::ofstream out(g_strSettingsFile, std::ios::binary);
        out << before;
    }
    m_disk->Break();
    test::ScriptedPrompt prompt;
    Platform platform;
    platform.prompt = &prompt;
    test::PlatformGuard guard(platform);
    TheSettings().strUserName.Set("tech2");
    EXPECT_FALSE(SaveUserName());
    ASSERT_EQ(prompt.Messages().size(), 1u);
    EXPECT_NE(prompt.Messages()[0].find(std::strerror(m_disk->Errno())), std::string::npos)
        << prompt.Messages()[0];
    EXPECT_EQ(ReadText(g_strSettingsFile), before);
    g_strSettingsFile.clear();
}

TEST_P(BrokenDisk, FotaSessionManifestIsRefusedWithItsCodeAndTheOldOneKept) {
    const std::string folder = m_disk->Path() + "/session";
    fota::SessionManifest first{"603-ABC", "V1", {}, false};
    ASSERT_EQ(fota::WriteManifest(folder, first), fota::kDone);
    const std::string before = ReadText(folder + "/.manifest.json");
    m_disk->Break();
    // With the 200 entries added below there are 201 files, whose 64-character strings alone make
    // 201 * 64 = 12864 characters, more than three pages of 4096 bytes.
    fota::SessionManifest second{"603-ABC", "V1", {{"U_uboot.bin", 5, std::string(64, 'a')}}, true};
    // A manifest big enough to need a new page.
    for (int i = 0; i < 200; ++i)
        second.files.push_back({"F" + std::to_string(i) + ".bin", 1, std::string(64, 'b')});
    EXPECT_EQ(fota::WriteManifest(folder, second), fota::FileSystemCode(m_disk->Errno()));
    EXPECT_EQ(ReadText(folder + "/.manifest.json"), before);
}

TEST_P(BrokenDisk, HistoryOnAFullDiskSaysSoAndKeepsTheEarlierAttempt) {
    // SQLite cannot lock a file on the FUSE disk; what EIO is called is no
    // question here.
    if (m_disk->Errno() != ENOSPC) GTEST_SKIP() << "a full disk only";
    const std::string path = m_disk->Path() + "/state/history.sqlite";
    std::string cause;
    AttemptRecord first;
    first.strCommand = "upgrade";
    first.strImei = "351234567890121";
    first.tStartMs = 1000;
    first.stages = {{LaneStage::kStart, 1000}};
    {
        history::SqliteHistory history(path);
        ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
        ASSERT_EQ(history.HistoryBeginAttempt(&first, &cause), 0) << cause;
        m_disk->Break();
        // A new attempt, then changes larger than the log has room for.
        AttemptRecord second = first;
        std::string failure;
        if (history.HistoryBeginAttempt(&second, &failure) == 0) {
            for (uint32_t i = 0; i < 64 && failure.empty(); ++i) {
                second.strResultMessage = test::NoiseText(8 * 4096, i);
                if (history.HistoryStageChange(second, true, &failure) == 0) failure.clear();
            }
        }
        ASSERT_FALSE(failure.empty()) << "every write went through";
        EXPECT_NE(failure.find("the disk is full"), std::string::npos) << failure;
        std::vector<AttemptRecord> rows;
        ASSERT_EQ(history.HistoryQuery({}, &rows, &cause), 0) << cause;
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].strUuid, first.strUuid);
    }
    // The next tool, on the disk filled again after the first one closed.
    m_disk->Break();
    history::SqliteHistory next(path);
    int rc = next.HistoryOpen(nullptr, &cause);
    AttemptRecord third = first;
    if (rc == 0) rc = next.HistoryBeginAttempt(&third, &cause);
    EXPECT_NE(rc, 0) << "written on a full disk";
    EXPECT_NE(cause.find("the disk is full"), std::string::npos) << cause;
    EXPECT_EQ(cause.find("disk I/O error"), std::string::npos) << cause;
}

// The name of the kind ends the test's name, as in
// Disks/BrokenDisk.SettingsWriteBackIsReportedAndTheFileKept/eio_fuse. GoogleTest takes only
// letters, digits and underscores there, so a new kind needs such a name too.
INSTANTIATE_TEST_SUITE_P(Disks, BrokenDisk, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskKind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmo
