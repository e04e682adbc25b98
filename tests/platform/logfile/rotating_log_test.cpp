// The debug log files: size rotation with a fixed number of old files, one
// whole line per call from any thread, and an unwritable path refused (a
// missing folder is made, as spdlog does).
#include "platform/logfile/rotating_log.h"

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

using pelmo::RotatingLog;
using pelmo::test::TempFolder;

TEST(RotatingLogTest, RotatesBySizeKeepingSoManyOldFiles) {
    TempFolder dir;
    RotatingLog log;
    ASSERT_TRUE(log.Open(dir.File("flashlib.log"), 4096, 2));
    const std::string text(100, 'x');
    for (int i = 0; i < 400; ++i) log.Line(std::to_string(i) + " " + text);
    log.Close();

    std::vector<std::string> names = dir.Entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"flashlib.1.log", "flashlib.2.log", "flashlib.log"}));
    for (const std::string& name : names) {
        EXPECT_LE(std::filesystem::file_size(dir.File(name)), 4096u) << name;
    }
    // The newest line is in the current file, whole.
    const std::string current = dir.Read("flashlib.log");
    EXPECT_NE(current.find("399 " + text + "\n"), std::string::npos);
}

TEST(RotatingLogTest, LinesCarryTimeAndThreadAndNeverInterleave) {
    TempFolder dir;
    RotatingLog log;
    ASSERT_TRUE(log.Open(dir.File("pelmo.log")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log.Line("lane " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (std::thread& t : threads) t.join();
    log.Close();
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] lane \d line \d+)");
    std::istringstream in(dir.Read("pelmo.log"));
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(lines, 800);
}

TEST(RotatingLogTest, ClosedOrUnwritableLogsNothing) {
    TempFolder dir;
    RotatingLog log;
    // A folder in the way of the path cannot be made.
    const std::string file = dir.Write("a-file", "");
    EXPECT_FALSE(log.Open(file + "/pelmo.log"));
    EXPECT_FALSE(log.Open(""));
    EXPECT_FALSE(log.IsOpen());
    log.Line("dropped");
    ASSERT_TRUE(log.Open(dir.File("pelmo.log")));
    log.Line("kept");
    log.Close();
    log.Line("dropped too");
    EXPECT_NE(dir.Read("pelmo.log").find("kept\n"), std::string::npos);
    EXPECT_EQ(dir.Read("pelmo.log").find("dropped"), std::string::npos);
}

}  // namespace
