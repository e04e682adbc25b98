#include "core/settings/ini_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

const char* const kSample =
    "; tool settings\r\n"
    "[GENERAL]\r\n"
    "DebugOn=0\r\n"
    "  UserName  =  tech1  \r\n"
    "debugon=1\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Empty=\r\n"
    "[COM0]\r\n"
    "BaudRate=3\r\n"
    "[general]\r\n"
    "LiveUpdatesOn=0\r\n"
    "[ com1 ]\r\n"
    "BaudRate=-2x\r\n";

struct LookupCase {
    const char* section;
    const char* key;
    const char* expected;  // nullptr: not found
};

class IniLookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(IniLookupTest, FindsValueByTheWindowsRules) {
    const LookupCase& c = GetParam();
    IniDocument doc = IniDocument::Parse(kSample);
    std::string value;
    bool found = doc.Find(c.section, c.key, &value);
    if (c.expected == nullptr) {
        EXPECT_FALSE(found) << value;
    } else {
        ASSERT_TRUE(found);
        EXPECT_EQ(value, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, IniLookupTest,
    testing::Values(LookupCase{"GENERAL", "DebugOn", "0"},       // first match wins
                    LookupCase{"general", "DEBUGON", "0"},       // names ignore case
                    LookupCase{"GENERAL", "UserName", "tech1"},  // blanks trimmed
                    LookupCase{"GENERAL", "Quoted", "  spaced  "},
                    LookupCase{"GENERAL", "Empty", ""},
                    LookupCase{"GENERAL", "LiveUpdatesOn", nullptr},  // only first section
                    LookupCase{"COM0", "BaudRate", "3"}, LookupCase{"COM1", "BaudRate", "-2x"},
                    LookupCase{"COM2", "BaudRate", nullptr},
                    LookupCase{"GENERAL", "tool settings", nullptr}),
    [](const testing::TestParamInfo<LookupCase>& info) {
        return test::CaseName(info.index,
                              std::string(info.param.section) + "_" + info.param.key);
    });

struct IntCase {
    const char* value;  // nullptr: key missing
    int32_t expected;
};

class IniIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(IniIntTest, ParsesTheLeadingNumber) {
    const IntCase& c = GetParam();
    std::string text = "[S]\n";
    if (c.value != nullptr) text += std::string("K=") + c.value + "\n";
    EXPECT_EQ(IniDocument::Parse(text).ReadInt("S", "K", 77), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    LeadingNumber, IniIntTest,
    testing::Values(IntCase{"5", 5}, IntCase{"  12  ", 12}, IntCase{"12abc", 12}, IntCase{"-3", -3},
                    IntCase{"+4", 4}, IntCase{"007", 7},
                    IntCase{"0x10", 0},  // decimal only: stops at the "x"
                    IntCase{"3.9", 3}, IntCase{"abc", 77}, IntCase{"", 77}, IntCase{"-", 77},
                    IntCase{"- 5", 77}, IntCase{"4294967295", -1},  // wraps as 32 bits
                    IntCase{"99999999999999999999", static_cast<int32_t>(1661992959u)},
                    IntCase{nullptr, 77}),
    [](const testing::TestParamInfo<IntCase>& info) {
        return test::CaseName(info.index, info.param.value != nullptr ? info.param.value : "missing");
    });

TEST(IniStringTest, CutsValuesAndDefaultsTo259Characters) {
    std::string longValue(300, 'a');
    longValue += "END";
    IniDocument doc = IniDocument::Parse("[S]\nK=" + longValue + "\nJ=" + std::string(259, 'b'));
    EXPECT_EQ(doc.ReadString("S", "K", ""), std::string(259, 'a'));
    EXPECT_EQ(doc.ReadString("S", "J", ""), std::string(259, 'b'));
    EXPECT_EQ(doc.ReadString("S", "Missing", std::string(400, 'd')), std::string(259, 'd'));
    EXPECT_EQ(doc.ReadText("S", "K", ""), longValue);
}

TEST(IniStringTest, MissingFileGivesDefaults) {
    EXPECT_EQ(IniReadInt("/nonexistent/pelmo.ini", "GENERAL", "DebugOn", 1), 1);
    EXPECT_EQ(IniReadString("/nonexistent/pelmo.ini", "GENERAL", "UserName", "x"), "x");
}

struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

class IniWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteTest, ChangesOnlyTheOneKey) {
    const WriteCase& c = GetParam();
    test::TempFolder dir;
    if (c.before != nullptr) dir.Write("s.ini", c.before);
    ASSERT_TRUE(IniWriteString(dir.File("s.ini"), c.section, c.key, c.value));
    EXPECT_EQ(dir.Read("s.ini"), c.after);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"s.ini"});  // no temporary left
}

// A last line cut after its "\r" is ended with the missing "\n", so that
// neither it nor an added line runs into the other.
INSTANTIATE_TEST_SUITE_P(
    Write, IniWriteTest,
    testing::Values(WriteCase{"ReplacesFirstMatchKeepingOddLines",
                              "; keep me\r\n[General]\r\n  DebugOn = 1 ;x\r\nusername = old\r\n"
                              "UserName=second\r\n\r\n[COM0]\r\nBaudRate=2\r\n",
                              "GENERAL", "UserName", "tech2",
                              "; keep me\r\n[General]\r\n  DebugOn = 1 ;x\r\nUserName=tech2\r\n"
                              "UserName=second\r\n\r\n[COM0]\r\nBaudRate=2\r\n"},
                    WriteCase{"AddsKeyAfterLastEntryOfSection",
                              "[GENERAL]\nDebugOn=1\n\n\n[COM0]\nBaudRate=2\n", "general",
                              "UserName", "t",
                              "[GENERAL]\nDebugOn=1\nUserName=t\n\n\n[COM0]\nBaudRate=2\n"},
                    WriteCase{"AddsKeyToSectionAtEndWithoutNewline", "[GENERAL]\nDebugOn=1",
                              "GENERAL", "UserName", "t", "[GENERAL]\nDebugOn=1\nUserName=t\n"},
                    WriteCase{"AddsMissingSectionWithTheFilesLineEnd", "[COM0]\r\nBaudRate=2",
                              "GENERAL", "UserName", "t",
                              "[COM0]\r\nBaudRate=2\r\n[GENERAL]\r\nUserName=t\r\n"},
                    WriteCase{"AddsKeyAfterLastLineEndingInCr", "[GENERAL]\r\nDebugOn=1\r",
                              "GENERAL", "UserName", "t",
                              "[GENERAL]\r\nDebugOn=1\r\nUserName=t\r\n"},
                    WriteCase{"AddsSectionAfterOnlyLineEndingInCr", "[COM0]\r", "GENERAL",
                              "UserName", "t", "[COM0]\r\n[GENERAL]\nUserName=t\n"},
                    WriteCase{"CreatesMissingFile", nullptr, "GENERAL", "UserName", "t",
                              "[GENERAL]\nUserName=t\n"},
                    WriteCase{"WritesEmptyValue", "[GENERAL]\nUserName=old\n", "GENERAL",
                              "UserName", "", "[GENERAL]\nUserName=\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(IniWriteSafetyTest, RefusesTextThatWouldForgeLines) {
    test::TempFolder dir;
    const std::string before = "[GENERAL]\nUserName=old\nDebugOn=0\n";
    dir.Write("s.ini", before);
    const std::string file = dir.File("s.ini");
    EXPECT_FALSE(IniWriteString(file, "GENERAL", "UserName", "x\nDebugOn=1"));
    EXPECT_FALSE(IniWriteString(file, "GENERAL", "UserName", "x\r[COM0]"));
    EXPECT_FALSE(IniWriteString(file, "GEN]ERAL", "UserName", "x"));
    EXPECT_FALSE(IniWriteString(file, "GENERAL", "User=Name", "x"));
    EXPECT_FALSE(IniWriteString(file, "GENERAL", " ", "x"));
    EXPECT_EQ(dir.Read("s.ini"), before);
}

TEST(IniWriteSafetyTest, UnwritableFolderLeavesFileAlone) {
    EXPECT_FALSE(IniWriteString("/nonexistent-folder/s.ini", "GENERAL", "UserName", "x"));
}

TEST(IniWriteSafetyTest, KeepsFilePermissions) {
    test::TempFolder dir;
    dir.Write("s.ini", "[GENERAL]\n");
    std::filesystem::permissions(dir.File("s.ini"), std::filesystem::perms(0640));
    ASSERT_TRUE(IniWriteString(dir.File("s.ini"), "GENERAL", "UserName", "x"));
    EXPECT_EQ(std::filesystem::status(dir.File("s.ini")).permissions(),
              std::filesystem::perms(0640));
}

TEST(IniWriteSafetyTest, WrittenKeyReadsBack) {
    test::TempFolder dir;
    const std::string file = dir.File("s.ini");
    ASSERT_TRUE(IniWriteString(file, "COM3", "ProductModel", "2"));
    ASSERT_TRUE(IniWriteString(file, "COM3", "BaudRate", "4"));
    EXPECT_EQ(IniReadInt(file, "com3", "productmodel", 0), 2);
    EXPECT_EQ(IniReadInt(file, "COM3", "BaudRate", 0), 4);
}

// A read-only tool folder whose settings file links into a writable one: the
// write replaces the linked file and leaves the link and the folder alone.
TEST(IniWriteSafetyTest, WritesThroughALinkIntoItsFolder) {
    test::TempFolder dir;
    const std::filesystem::path state = std::filesystem::path(dir.File("state"));
    const std::filesystem::path tool = std::filesystem::path(dir.File("tool"));
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(tool);
    dir.Write("state/s.ini", "[GENERAL]\nUserName=old\n");
    std::filesystem::create_symlink("../state/s.ini", tool / "s.ini");
    std::filesystem::permissions(tool, std::filesystem::perms(0555));
    const bool written = IniWriteString((tool / "s.ini").string(), "GENERAL", "UserName", "tech");
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    ASSERT_TRUE(written);
    EXPECT_TRUE(std::filesystem::is_symlink(tool / "s.ini"));
    EXPECT_EQ(IniReadString((state / "s.ini").string(), "GENERAL", "UserName", ""), "tech");
    // A link to nowhere is refused, not replaced by a file.
    std::filesystem::create_symlink("../state/absent.ini", tool / "dangling.ini");
    EXPECT_FALSE(IniWriteString((tool / "dangling.ini").string(), "GENERAL", "UserName", "x"));
    EXPECT_TRUE(std::filesystem::is_symlink(tool / "dangling.ini"));
}

}  // namespace
}  // namespace pelmo
