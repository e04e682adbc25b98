/*
 * Checks the scatter parser by feeding it text and comparing the region list, the returned status
 * and the ScatterError. Good text must give the regions in the order of its lines. Bad text comes
 * from one table of rows, and every row must report its status, its line and a reason while
 * leaving the caller's list as it was. ReadScatterFile is tried only for opening a file, since the
 * text rules are covered through ParseScatter.
 */
#include "platform/flashlib/scatter_file.h"

#include <gtest/gtest.h>

#include "platform/flashlib/status_codes.h"
#include "tests/support/temp_folder.h"

namespace pelmo::flashlib {
namespace {

// The library's limit, as FTL_LoadScatter applies it.
constexpr size_t kMaxRegions = 40;

// The last address, 4096, is lower than the one before it, so regions need not be in ascending
// order.
TEST(ScatterFileTest, ReadsRegionsCommentsAndBlankLines) {
    const std::string text =
        "# layout of a test set\n"
        "PRELOADER 0x0\n"
        "\n"
        "  MBR\t0x600000   # partition table\r\n"
        "__NODL_FAT 0x1A4000000\n"
        "USRDATA 4096";  // last line without newline, decimal address
    std::vector<ScatterRegion> regions;
    ScatterError error;
    ASSERT_EQ(ParseScatter(text, kMaxRegions, regions, error), 0) << error.reason;
    ASSERT_EQ(regions.size(), 4u);
    EXPECT_EQ(regions[0].name, "PRELOADER");
    EXPECT_EQ(regions[0].begin, 0u);
    EXPECT_EQ(regions[1].name, "MBR");
    EXPECT_EQ(regions[1].begin, 0x600000u);
    EXPECT_EQ(regions[2].name, "__NODL_FAT");
    EXPECT_EQ(regions[2].begin, 0x1A4000000ull);
    EXPECT_TRUE(IsNoDownloadRegion(regions[2].name));
    EXPECT_FALSE(IsNoDownloadRegion(regions[1].name));
    EXPECT_EQ(regions[3].begin, 4096u);
}

// UINT64_MAX is the highest address accepted; the two overflow rows of the table below are one
// more than it.
TEST(ScatterFileTest, FullSixtyFourBitAddress) {
    std::vector<ScatterRegion> regions;
    ScatterError error;
    ASSERT_EQ(ParseScatter("TOP 0xFFFFFFFFFFFFFFFF\n", kMaxRegions, regions, error), 0);
    EXPECT_EQ(regions[0].begin, UINT64_MAX);
}

// `line` counts from 1; 0 stands for a fault of the text as a whole, such as one with no region in
// it.
struct BadScatter {
    const char* name;
    std::string text;
    int status;
    int line;
};

class ScatterFileBadTest : public ::testing::TestWithParam<BadScatter> {};

TEST_P(ScatterFileBadTest, IsRefusedNamingTheLine) {
    // A list that already holds an entry shows both that a failed parse adds nothing and that it
    // does not clear what was there.
    std::vector<ScatterRegion> regions{{"KEPT", 1}};
    ScatterError error;
    EXPECT_EQ(ParseScatter(GetParam().text, kMaxRegions, regions, error), GetParam().status);
    EXPECT_EQ(error.line, GetParam().line);
    EXPECT_FALSE(error.reason.empty());
    ASSERT_EQ(regions.size(), 1u);  // untouched
    EXPECT_EQ(regions[0].name, "KEPT");
}

std::string ManyRegions(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "R" + std::to_string(i) + " " + std::to_string(i * 4096) + "\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScatterFileBadTest,
    ::testing::Values(
        BadScatter{"Empty", "", status::kBadScatter, 0},
        BadScatter{"OnlyComments", "# nothing\n\n", status::kBadScatter, 0},
        BadScatter{"NameOnly", "A 0x0\nMBR\n", status::kBadScatter, 2},
        BadScatter{"ExtraField", "MBR 0x0 0x100\n", status::kBadScatter, 1},
        BadScatter{"BadHex", "MBR 0x12G\n", status::kBadScatter, 1},
        BadScatter{"BareHexPrefix", "MBR 0x\n", status::kBadScatter, 1},
        BadScatter{"Negative", "MBR -1\n", status::kBadScatter, 1},
        BadScatter{"Overflow", "MBR 0x10000000000000000\n", status::kBadScatter, 1},
        BadScatter{"DecimalOverflow", "MBR 18446744073709551616\n", status::kBadScatter, 1},
        BadScatter{"NameWithDash", "EBR-1 0x0\n", status::kBadScatter, 1},
        BadScatter{"NameTooLong", std::string(64, 'N') + " 0x0\n", status::kBadScatter, 1},
        BadScatter{"Duplicate", "MBR 0x0\nEBR1 0x100\nMBR 0x200\n", status::kBadScatter, 3},
        BadScatter{"NulByte", std::string("MBR 0x0\nEB\0R 0x1\n", 17), status::kBadScatter, 2},
        BadScatter{"FortyOne", ManyRegions(41), status::kTooManyRegions, 41}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 40 regions pass, and the 41st is what the table sees refused.
TEST(ScatterFileTest, FortyRegionsAreAccepted) {
    std::vector<ScatterRegion> regions;
    ScatterError error;
    EXPECT_EQ(ParseScatter(ManyRegions(40), kMaxRegions, regions, error), 0);
    EXPECT_EQ(regions.size(), 40u);
}

TEST(ScatterFileTest, MissingFileCannotBeOpened) {
    test::TempFolder dir;
    std::vector<ScatterRegion> regions;
    ScatterError error;
    EXPECT_EQ(ReadScatterFile(dir.File("absent.txt"), kMaxRegions, regions, error),
              status::kScatterNotOpened);
    EXPECT_EQ(ReadScatterFile(dir.Write("s.txt", "MBR 0x0\n"), kMaxRegions, regions, error), 0);
}

}  // namespace
}  // namespace pelmo::flashlib
