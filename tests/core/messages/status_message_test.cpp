/*
 * Checks the message built for a status code and the table it is looked up in. The fixture
 * installs a fake flash library through PlatformGuard, so entries marked as library texts are
 * answered from a small map while literal entries carry their own text. The table tests walk
 * StatusMessageTable directly, checking its counts, its library markers and the lookup. The last
 * test asks for the same messages from several threads and compares them with answers taken
 * beforehand.
 */
#include "core/messages/status_message.h"

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/messages/fake_status_text_flash.h"
#include "tests/support/platform_guard.h"

namespace pelmo {
namespace {

using test::FakeStatusTextFlash;
using test::PlatformGuard;

// Builds the expected tail on its own, for loops where the code varies: 1000 gives "(Error code =
// 1000)", with no blank in front.
std::string Suffix(int32_t code) {
    return "(Error code = " + std::to_string(code) + ")";
}

// Keeps empty lines and pushes the rest after the last break, so a text without breaks gives one
// line and "a\n" gives "a" and "".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // For "a\n\nb" the breaks at 1 and 2 give "a" and "", then the search from 3 finds nothing and
    // "b" is left for the final push.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Library texts the fake answers. 1014 and 3062 also get one, to show that a
// literal entry or a code without entry never asks the library.
class StatusMessageTest : public ::testing::Test {
  protected:
    // Declared before the guard, whose platform points at it: members are destroyed in reverse, so
    // the guard goes first while the fake still exists.
    FakeStatusTextFlash m_flash{{
        {1000, "Flash library call failed."},
        {2047, ""},
        {3161, nullptr},
        {1014, "wrong: taken from the library"},
        {3062, "wrong: code without entry"},
    }};
    PlatformGuard m_guard{Platform{.flash = &m_flash}};
};

struct MessageCase {
    int32_t code;
    const char* expected;
};

TEST_F(StatusMessageTest, GivesTextJoinedToSuffix) {
    const MessageCase cases[] = {
        // No entry: the suffix alone, whatever the sign or size.
        {0, "(Error code = 0)"},
        {-1, "(Error code = -1)"},
        {INT32_MIN, "(Error code = -2147483648)"},
        {INT32_MAX, "(Error code = 2147483647)"},
        {3062, "(Error code = 3062)"},
        {5026, "(Error code = 5026)"},
        {10038, "(Error code = 10038)"},
        {10040, "(Error code = 10040)"},
        {10046, "(Error code = 10046)"},
        {10047,
         "The handset on the high-speed port is not the one that was connected. Nothing was "
         "written: check the cables and try again.(Error code = 10047)"},
        // No blank is added; one that belongs to the text stays.
        {1014, "Timeout error to set Com port(Error code = 1014)"},
        {21004, "(Fota) Connection failed (Error code = 21004)"},
        // Neighbours keep their own texts.
        {21005, "(Fota) Upgrade required(Error code = 21005)"},
        {21006, "No sofeware available(Error code = 21006)"},
        {21007, "(Fota) Network quality too bad(Error code = 21007)"},
        {30016, "(Fota) Abnormal No Software Available(Error code = 30016)"},
        {38000, "(Fota) out of memory(Error code = 38000)"},
        {10045, "wait for available resouce handler timeout(Error code = 10045)"},
        // Shared texts, each with its own code.
        {3077, "Check OTP lock status failed.(Error code = 3077)"},
        {3123, "Check OTP lock status failed.(Error code = 3123)"},
        {3107,
         "You cannot update some specific binary files because their size exceeds the reserved "
         "space in the target.(Error code = 3107)"},
        {3108,
         "You cannot update some specific binary files because their size exceeds the reserved "
         "space in the target.(Error code = 3108)"},
        {10029,
         "New Commercial reference is null, Please select your new Commercial reference in "
         "\"New Comm ref\" column!(Error code = 10029)"},
        // Library text: asked of the library; empty, null or unknown gives the suffix alone.
        {1000, "Flash library call failed.(Error code = 1000)"},
        {2047, "(Error code = 2047)"},
        {3161, "(Error code = 3161)"},
        {6129, "(Error code = 6129)"},
    };
    for (const MessageCase& c : cases) {
        EXPECT_EQ(GetStatusMessage(c.code), c.expected) << "code " << c.code;
    }
}

// Where the suffix lands depends on the text's own ending: the text of 5054 ends in a break, so
// the suffix gets a line to itself, while that of 10032 does not and the suffix follows the "!".
TEST_F(StatusMessageTest, MultiLineTextsKeepBreaksAndIndentation) {
    const std::pair<int32_t, std::vector<std::string>> cases[] = {
        {5054,
         {"An error occurs might be the following reasons: ",
          " 1. There does not exist the MTK_ROM_INFO structure in the ROM;",
          " 2. There does not exist the MTK_BLOADER_INFO structure in the boot-loader;",
          " 3. It is not NFB-booting;", "(Error code = 5054)"}},
        {10032,
         {"Using an invalid SAP srting, its format is inaccurate! Please using correct SAP string!",
          "Valid string format: SAP(symbol) + _ + Commercial name + Standard + _ + OEM + Country,",
          "Example : SAP_K407X_ZWCN !(Error code = 10032)"}},
        {10039,
         {"Can not find USB port !", "", "             Possible reason is as below.",
          "             1. Lack of battery power for your target.",
          "             2. Hardware problem of your cable.",
          "             3. There is a leakage of usb hub if you are using a usb hub.",
          "             4. You do not install usb driver for Android download yet.",
          "             Please check above items or catch UART4 log to find help."
          "(Error code = 10039)"}},
    };
    for (const auto& [code, lines] : cases) {
        EXPECT_EQ(SplitLines(GetStatusMessage(code)), lines) << "code " << code;
    }
}

// Uses no fixture, since that would install the fake. Without a library, code 1000 falls back to
// its suffix, while 1014 still has its text because that is held in the table.
TEST(StatusMessageWithoutFlashTest, LibraryCodesGiveSuffixAlone) {
    PlatformGuard guard{Platform{}};
    EXPECT_EQ(GetStatusMessage(1000), Suffix(1000));
    EXPECT_EQ(GetStatusMessage(1014), "Timeout error to set Com port" + Suffix(1014));
}

// The table as a whole: what each family line and row promises.
TEST(StatusMessageTableTest, HoldsEveryEntryOnce) {
    std::set<int32_t> codes;
    std::set<std::string> literalTexts;
    int literal = 0;
    int library = 0;
    for (const StatusEntry& e : StatusMessageTable()) {
        // insert reports false in second when the code is already in the set, so a repeated row is
        // named by its code.
        EXPECT_TRUE(codes.insert(e.code).second) << "duplicate code " << e.code;
        if (e.source == StatusTextSource::kLiteral) {
            // ASSERT stops the test here, because the next line reads through the pointer.
            ASSERT_NE(e.text, nullptr) << "code " << e.code;
            EXPECT_NE(e.text[0], '\0') << "code " << e.code;
            // Stored as std::string, so equal texts count once by content even when their pointers
            // differ.
            literalTexts.insert(e.text);
            ++literal;
        } else {
            EXPECT_EQ(e.text, nullptr) << "code " << e.code;
            ++library;
        }
    }
    // The counts must move together when a row is added or removed: 302 literal and 147 library
    // rows make 449.
    EXPECT_EQ(codes.size(), 449u);
    EXPECT_EQ(literal, 302);
    EXPECT_EQ(library, 147);
    // Two fewer than the literal rows, because 3077 shares its text with 3123 and 3107 shares its
    // text with 3108.
    EXPECT_EQ(literalTexts.size(), 300u);
}

TEST(StatusMessageTableTest, LibraryMarkersSitOnTheFamilyLists) {
    // Both ends are included, so {1000, 1001} stands for two codes and {1019, 1019} for one.
    // Together the ranges give the 147 library rows counted in the test above; a change of marker
    // needs both places updated.
    const std::pair<int32_t, int32_t> ranges[] = {
        {1000, 1001}, {1006, 1007}, {1015, 1016}, {1019, 1019}, {1031, 1031}, {1034, 1035},
        {1043, 1043}, {2000, 2003}, {2005, 2021}, {2023, 2024}, {2026, 2027}, {2029, 2031},
        {2047, 2047}, {3002, 3003}, {3020, 3028}, {3032, 3032}, {3039, 3046}, {3048, 3049},
        {3053, 3061}, {3063, 3066}, {3068, 3070}, {3081, 3081}, {3099, 3099}, {3102, 3103},
        {3125, 3136}, {3161, 3161}, {4001, 4001}, {4004, 4015}, {4018, 4022}, {4027, 4037},
        {4040, 4040}, {4045, 4045}, {4047, 4049}, {4056, 4056}, {5008, 5009}, {5017, 5017},
        {5036, 5036}, {5047, 5049}, {5058, 5061}, {5070, 5070}, {6005, 6006}, {6022, 6022},
        {6027, 6027}, {6129, 6129},
    };
    std::set<int32_t> expected;
    for (auto [first, last] : ranges) {
        for (int32_t c = first; c <= last; ++c) expected.insert(c);
    }
    std::set<int32_t> actual;
    for (const StatusEntry& e : StatusMessageTable()) {
        if (e.source == StatusTextSource::kLibrary) actual.insert(e.code);
    }
    // Comparing whole sets catches a marker that is missing as well as one on a code that should
    // not have it.
    EXPECT_EQ(actual, expected);
}

// Each code finds its own entry and no code between entries finds one, so
// the lookup never lands on a neighbour.
TEST_F(StatusMessageTest, EveryCodeFindsOnlyItsOwnEntry) {
    std::set<int32_t> codes;
    for (const StatusEntry& e : StatusMessageTable()) {
        codes.insert(e.code);
        // Compares addresses, so the lookup has to return the row inside the table; an equal copy
        // would fail.
        EXPECT_EQ(FindStatusEntry(e.code), &e);
        if (e.source == StatusTextSource::kLiteral) {
            EXPECT_EQ(GetStatusMessage(e.code), e.text + Suffix(e.code));
        }
    }
    // Walks the gaps between entries as well as negative codes, where a search that settles for
    // the nearest row would return one instead of null.
    for (int32_t code = -100; code <= 40000; ++code) {
        if (codes.count(code) == 0) {
            EXPECT_EQ(FindStatusEntry(code), nullptr) << "code " << code;
        }
    }
}

TEST(StatusMessageConcurrencyTest, ThreadsGetTheSameTexts) {
    FakeStatusTextFlash flash{{{1000, "Flash library call failed."}, {4056, "Closed."}}};
    PlatformGuard guard{Platform{.flash = &flash}};

    // Some codes outside the table come first, so the path that gives the suffix alone is also run
    // by the threads.
    std::vector<int32_t> codes = {0, -1, 3062, 10046, 38001};
    for (const StatusEntry& e : StatusMessageTable()) codes.push_back(e.code);
    std::vector<std::string> expected;
    // The reference answers are taken on this thread before the others start, so they cannot be
    // affected by concurrent calls.
    for (int32_t code : codes) expected.push_back(GetStatusMessage(code));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < codes.size(); ++i) {
                    // Each thread starts 57 places after the one before, thread 1 at index 57 and
                    // thread 7 at 399, so different codes are looked up at the same time. The
                    // modulo wraps round, so a round still visits each index once.
                    size_t k = (i + static_cast<size_t>(t) * 57) % codes.size();
                    // Differences are counted in an atomic and checked once after the join, so a
                    // broken lookup gives one failure and not thousands.
                    if (GetStatusMessage(codes[k]) != expected[k]) mismatches.fetch_add(1);
                }
            }
        });
    }
    // The threads use the locals by reference, the fake library included, so they must end before
    // the test returns.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace pelmo
