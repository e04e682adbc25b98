/*
 * Checks the table of numbered bench positions and the locations that belong to each: as an
 * object, as text, as a file on disk, and as the installed table that names a slot's place. Text
 * and files are written from one object and read into a second, so writer and parser are tested
 * against each other. The last test changes process-wide state, the installed positions and the
 * slots' places, and puts it back.
 */
#include "core/ports/bench_positions.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/lane/slot_table.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

TEST(BenchPositionsTest, FileReadsBackAsWritten) {
    BenchPositions positions;
    // Position 3 is learned before 1, yet position 1 must come first in the list that is read
    // back.
    positions.Learn(3, {"1-1.3", "2-1.3"}, false);
    positions.Learn(1, {"1-1.1"}, false);
    ASSERT_TRUE(positions.Relabel(3, "left hub 3"));
    BenchPositions read;
    std::string error;
    ASSERT_TRUE(ParseBenchPositions(BenchPositionsText(positions), &read, &error)) << error;
    // Fatal on a wrong count, because the lines below index the list and could run past its end.
    ASSERT_EQ(read.positions.size(), 2u);
    EXPECT_EQ(read.positions[0].nNumber, 1);
    EXPECT_EQ(read.positions[1].strLabel, "left hub 3");
    EXPECT_EQ(read.positions[1].locations, (std::vector<std::string>{"1-1.3", "2-1.3"}));
    // Pointers are compared, so both lookups must return the same element of the table, not equal
    // copies.
    EXPECT_EQ(read.AtLocation("2-1.3"), read.Find(3));
    EXPECT_EQ(read.AtLocation("2-1.4"), nullptr);
}

TEST(BenchPositionsTest, LearningMovesALocationToThePositionItWasSeenAt) {
    BenchPositions positions;
    positions.Learn(1, {"1-1.1", "2-1.1"}, false);
    // The cable of position 1 now goes to position 2's hub port.
    positions.Learn(2, {"2-1.1"}, false);
    // A location belongs to one position at a time: learning 2-1.1 for position 2 took it from
    // position 1, which keeps only 1-1.1.
    EXPECT_EQ(positions.Find(1)->locations, std::vector<std::string>{"1-1.1"});
    EXPECT_EQ(positions.AtLocation("2-1.1")->nNumber, 2);
    // --add keeps what the position had; without it the old ones go.
    positions.Learn(2, {"3-1.1"}, true);
    EXPECT_EQ(positions.Find(2)->locations, (std::vector<std::string>{"2-1.1", "3-1.1"}));
    positions.Learn(2, {"4-1.1"}, false);
    EXPECT_EQ(positions.Find(2)->locations, std::vector<std::string>{"4-1.1"});
    EXPECT_TRUE(positions.Forget(1));
    EXPECT_FALSE(positions.Forget(1));
    EXPECT_FALSE(positions.Relabel(1, "x"));
}

TEST(BenchPositionsTest, MalformedFilesAreRefusedWithTheirLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Label=x\n", "line 1: a key before the first [Position N]"},
        {"[Position 0]\n", "line 1: a section is [Position N]"},
        {"[Position 1000]\n", "line 1: a section is [Position N]"},
        {"[Slot 1]\n", "line 1: a section is [Position N]"},
        {"[Position 1]\n[Position 1]\n", "line 2: position 1 twice"},
        {"[Position 1]\nLocations=1-1 1-1;rm\n", "line 2: a location has letters"},
        {"[Position 1]\nLocations=1-1\n[Position 2]\nLocations=1-1\n",
         "line 4: location 1-1 belongs to position 1 already"},
        {"[Position 1]\nLabel=a\x01b\n", "line 2: a label holds no control characters"},
        {"[Position 1]\nColour=red\n", "line 2: unknown key \"colour\""},
        {"[Position 1]\njust text\n", "line 2: a line is Key=value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BenchPositions positions;
        // Position 9 is in none of the texts, so finding it after the failed parse shows that the
        // output object kept its contents.
        positions.Learn(9, {"9-9"}, false);
        std::string error;
        EXPECT_FALSE(ParseBenchPositions(c.text, &positions, &error));
        // rfind with start 0 can match only at the beginning, so the expected text is a prefix and
        // the message may go on after it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // Nothing of a bad file is taken.
        EXPECT_NE(positions.Find(9), nullptr);
    }
}

TEST(BenchPositionsTest, MissingFileIsABenchWithoutPositionsAndSavingMakesTheFolder) {
    test::TempFolder dir;
    const std::string path = dir.Path() + "/settings/bench-positions.ini";
    BenchPositions positions;
    std::string error;
    ASSERT_TRUE(LoadBenchPositionsFile(path, &positions, &error)) << error;
    EXPECT_TRUE(positions.Empty());
    positions.Learn(1, {"1-1.1"}, false);
    ASSERT_TRUE(SaveBenchPositionsFile(path, positions, &error)) << error;
    BenchPositions read;
    ASSERT_TRUE(LoadBenchPositionsFile(path, &read, &error)) << error;
    EXPECT_EQ(read.Find(1)->locations, std::vector<std::string>{"1-1.1"});
}

// The settings folder of a bench is shared by its group: a link another
// technician leaves where the temporary file would go is not written through.
TEST(BenchPositionsTest, SavingWritesThroughNoLinkLeftBesideTheFile) {
    test::TempFolder dir;
    const std::string path = dir.Path() + "/bench-positions.ini";
    const std::string victim = dir.Path() + "/victim";
    { std::ofstream(victim) << "mine\n"; }
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    BenchPositions positions;
    positions.Learn(1, {"1-1.1"}, false);
    std::string error;
    ASSERT_TRUE(SaveBenchPositionsFile(path, positions, &error)) << error;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine\n");
    BenchPositions read;
    // An untouched victim is not enough: the save must still have put the positions in the real
    // file.
    ASSERT_TRUE(LoadBenchPositionsFile(path, &read, &error)) << error;
    EXPECT_EQ(read.Find(1)->locations, std::vector<std::string>{"1-1.1"});
}

TEST(BenchPositionsTest, SlotPlacesFollowTheInstalledPositions) {
    InstallBenchPositions({});
    NoteSlotLocation(LaneAt(1), "1-1.4");
    // A bench without positions shows nothing new.
    EXPECT_EQ(PlaceTag(SlotPlaceOf(1)), "");
    // With no position to group by, a location shares only with itself.
    EXPECT_EQ(LocationsSharingPosition("1-1.4"), std::vector<std::string>{"1-1.4"});

    BenchPositions positions;
    positions.Learn(4, {"1-1.4", "2-1.4"}, false);
    positions.Relabel(4, "left hub 4");
    InstallBenchPositions(positions);
    NoteSlotLocation(LaneAt(1), "1-1.4");
    NoteSlotLocation(LaneAt(2), "1-1.9");
    EXPECT_EQ(PlaceTag(SlotPlaceOf(1)), "P4");
    EXPECT_EQ(PlaceText(SlotPlaceOf(1)), "Position 4 (left hub 4)");
    // Once positions are installed, a location that none of them holds is tagged P?, where an
    // empty table gave an empty tag.
    EXPECT_EQ(PlaceTag(SlotPlaceOf(2)), "P?");
    EXPECT_EQ(PlaceText(SlotPlaceOf(2)), "an unknown position (1-1.9)");
    EXPECT_EQ(LocationsSharingPosition("2-1.4"), (std::vector<std::string>{"1-1.4", "2-1.4"}));
    LaneAt(1).place.Clear();
    EXPECT_EQ(PlaceTag(SlotPlaceOf(1)), "");
    // Later tests in the same process would otherwise see position 4 and lane 2's location.
    InstallBenchPositions({});
    LaneAt(2).place.Clear();
}

}  // namespace
}  // namespace pelmo
