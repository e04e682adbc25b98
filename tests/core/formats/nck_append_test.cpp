// Appending NCK records: a torn tail from a crash is moved aside before the
// next record, two processes appending at once keep every record whole, and
// a process killed in the middle of a large append loses only that record.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/nck_record.h"
#include "core/formats/scrambled_file.h"
#include "tests/support/scrambled_records.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

using Bytes = std::vector<uint8_t>;

bool Append(const std::string& path, const std::string& text, std::string* repair = nullptr) {
    Bytes bytes = test::ScrambledRecord(text);
    std::string cause;
    bool ok = AppendNckBytes(path, bytes.data(), bytes.size(), &cause, nullptr, repair);
    EXPECT_TRUE(ok) << cause;
    return ok;
}

std::vector<std::string> TornFiles(const test::TempFolder& dir) {
    std::vector<std::string> torn;
    for (const std::string& name : dir.Entries()) {
        if (name.find(".torn-") != std::string::npos) torn.push_back(name);
    }
    return torn;
}

TEST(NckAppend, TornTailIsMovedAsideAndTheFileCutToItsLastRecord) {
    test::TempFolder dir;
    std::string path = dir.File("AA_tech_2026-01-01.nck");
    ASSERT_TRUE(Append(path, "first\r\n"));
    Bytes second = test::ScrambledRecord(test::NoiseText(3000, 1));
    Bytes torn(second.begin(), second.begin() + 60);
    {
        FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite(torn.data(), 1, torn.size(), f);
        std::fclose(f);
    }
    std::string repair;
    ASSERT_TRUE(Append(path, "third\r\n", &repair));

    NckContent nck = ReadNckFile(path);
    EXPECT_EQ(nck.nStatus, NckStatus::kOk) << DescribeNckStatus(nck.nStatus);
    EXPECT_EQ(nck.records, (std::vector<std::string>{"first\r\n", "third\r\n"}));
    std::vector<std::string> tornFiles = TornFiles(dir);
    ASSERT_EQ(tornFiles.size(), 1u);
    EXPECT_EQ(tornFiles[0].rfind("AA_tech_2026-01-01.nck.torn-", 0), 0u) << tornFiles[0];
    EXPECT_EQ(test::ReadFileBytes(dir.File(tornFiles[0])), torn);
    EXPECT_NE(repair.find("60 torn bytes"), std::string::npos) << repair;
    EXPECT_NE(repair.find(tornFiles[0]), std::string::npos) << repair;

    // A whole file is left alone.
    repair.clear();
    ASSERT_TRUE(Append(path, "fourth\r\n", &repair));
    EXPECT_TRUE(repair.empty()) << repair;
    EXPECT_EQ(TornFiles(dir).size(), 1u);
    EXPECT_EQ(ReadNckFile(path).records.size(), 3u);
}

TEST(NckAppend, TwoProcessesAppendingAtOnceKeepEveryRecordWhole) {
    test::TempFolder dir;
    std::string path = dir.File("AA_tech_2026-01-01.nck");
    constexpr int kPerProcess = 60;
    pid_t children[2] = {};
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            bool ok = true;
            for (int i = 0; i < kPerProcess && ok; ++i) {
                std::string text = "process " + std::to_string(c) + " record " + std::to_string(i) +
                                   " " + test::NoiseText(200 + i, i) + "\r\n";
                Bytes bytes = test::ScrambledRecord(text);
                std::string cause;
                ok = AppendNckBytes(path, bytes.data(), bytes.size(), &cause);
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    NckContent nck = ReadNckFile(path);
    EXPECT_EQ(nck.nStatus, NckStatus::kOk) << DescribeNckStatus(nck.nStatus);
    ASSERT_EQ(nck.records.size(), 2u * kPerProcess);
    int next[2] = {0, 0};
    for (const std::string& record : nck.records) {
        int c = record[8] - '0';
        ASSERT_TRUE(c == 0 || c == 1) << record.substr(0, 20);
        EXPECT_EQ(
            record.rfind(
                "process " + std::to_string(c) + " record " + std::to_string(next[c]) + " ", 0),
            0u);
        ++next[c];
    }
    EXPECT_TRUE(TornFiles(dir).empty());
}

TEST(NckAppend, KillDuringALargeAppendLosesOnlyThatRecord) {
    test::TempFolder dir;
    std::string path = dir.File("AA_tech_2026-01-01.nck");
    const std::vector<std::string> earlier = {"first\r\n", "second\r\n", "third\r\n"};
    for (const std::string& text : earlier) ASSERT_TRUE(Append(path, text));
    const auto before = std::filesystem::file_size(path);
    // Scrambled before the fork, so the child does nothing but append.
    const Bytes large = test::ScrambledRecord(test::NoiseText(16u << 20, 7));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        char go = 'g';
        if (::write(ready[1], &go, 1) != 1) ::_exit(2);
        std::string cause;
        AppendNckBytes(path, large.data(), large.size(), &cause);
        ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    // Kill as soon as the record has begun to reach the file (or at once when
    // it is already complete: either way the earlier records must survive).
    for (int i = 0; i < 200000; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) > before) break;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            child = 0;
            break;
        }
        ::usleep(50);
    }
    if (child != 0) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    NckContent afterKill = ReadNckFile(path);
    ASSERT_GE(afterKill.records.size(), earlier.size());
    for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(afterKill.records[i], earlier[i]);

    ASSERT_TRUE(Append(path, "after the kill\r\n"));
    NckContent nck = ReadNckFile(path);
    EXPECT_EQ(nck.nStatus, NckStatus::kOk) << DescribeNckStatus(nck.nStatus);
    ASSERT_GE(nck.records.size(), earlier.size() + 1);
    for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(nck.records[i], earlier[i]);
    EXPECT_EQ(nck.records.back(), "after the kill\r\n");
    // The large record is either whole in the file or its torn part is kept aside.
    const bool largeKept = nck.records.size() == earlier.size() + 2;
    EXPECT_EQ(TornFiles(dir).size(), largeKept ? 0u : (afterKill.damage.empty() ? 0u : 1u));
}

}  // namespace
}  // namespace pelmo
