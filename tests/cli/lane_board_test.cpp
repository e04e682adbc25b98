// The live board's lines on a terminal: they fit its width, cut a long
// status with "…", and colour only when asked; the notice that no handset
// has turned up.
#include "cli/lane_board.h"

#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/no_handset_notice.h"
#include "tests/support/fake_clock.h"

namespace {

using pelmo::cli::CutText;
using pelmo::cli::FitLaneLine;
using pelmo::cli::LaneTone;

// Columns of a line as a terminal shows it: escape sequences take none.
int Shown(const std::string& line) {
    // Counts lead bytes of characters, so the result equals columns only while each character is
    // one column wide.
    int n = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        // The inner loop halts on the closing 'm' and the outer ++i steps past it. An escape with
        // no 'm' takes the rest of the line.
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        // UTF-8 continuation bytes look like 10xxxxxx and add nothing, so the three bytes of "…"
        // count as 1.
        n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    }
    return n;
}

pelmo::PageRow Row(const std::string& status) {
    pelmo::PageRow row;
    row[pelmo::kColumnComPort] = "COM5";
    row[pelmo::kColumnCuRef] = "QX71EU0100001";
    row[pelmo::kColumnOriginalVer] = "0011231";
    row[pelmo::kColumnAvailableVer] = "0011241";
    row[pelmo::kColumnProgress] = "59%";
    row[pelmo::kColumnElapsed] = "00:00:12";
    row[pelmo::kColumnStatus] = status;
    return row;
}

TEST(LaneBoardTest, LinesFitEveryWidth) {
    const std::string longStatus =
        "Please long press power on key no less then 7S if the download process doesn't begin";
    // 200 is the one width here that holds the whole status; at the others the line must end in
    // "…".
    for (int columns : {200, 120, 99, 80, 60, 40, 20}) {
        SCOPED_TRACE(columns);
        const std::string line = FitLaneLine(Row(longStatus), columns, LaneTone::kWaiting, false);
        EXPECT_LE(Shown(line), columns) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        // rfind with position 0 looks at the start alone, so this asks that the port leads the
        // line, even at 20 columns.
        EXPECT_EQ(line.rfind("COM5", 0), 0u) << line;
        if (columns < 200) {
            EXPECT_EQ(line.substr(line.size() - 3), "\xe2\x80\xa6") << line;
        } else {
            EXPECT_NE(line.find(longStatus), std::string::npos) << line;
        }
        // The status keeps room of its own before anything else is cut.
        if (columns >= 80) {
            EXPECT_NE(line.find("Please long press"), std::string::npos) << line;
        }
    }
    // With room to spare, the line is the one printed without a terminal.
    const std::string line = FitLaneLine(Row("Ready."), 119, LaneTone::kPlain, false);
    EXPECT_EQ(line, pelmo::cli::LaneLine(Row("Ready."), true));
}

TEST(LaneBoardTest, ColoursTheStatusByTone) {
    struct Case {
        LaneTone tone;
        const char* start;
    };
    const Case cases[] = {{LaneTone::kDone, "\x1b[32m"},
                          {LaneTone::kFailed, "\x1b[31m"},
                          {LaneTone::kWaiting, "\x1b[33m"}};
    for (const Case& c : cases) {
        const std::string line = FitLaneLine(Row("Upgrade finished!"), 99, c.tone, true);
        EXPECT_NE(line.find(std::string(c.start) + "Upgrade finished!\x1b[0m"), std::string::npos)
            << line;
        // The first escape of the line is the tone's own, so the columns before the status carry
        // no colour.
        EXPECT_EQ(line.find('\x1b'), line.find(c.start));
        EXPECT_LE(Shown(line), 99);
    }
    EXPECT_EQ(FitLaneLine(Row("Ready."), 99, LaneTone::kPlain, true).find('\x1b'),
              std::string::npos);
}

TEST(LaneBoardTest, CutsWholeCharacters) {
    // Each case is a text, a number of columns and the result. The last text has 7 characters in 9
    // bytes; cut to 4 columns it keeps three letters and spends the fourth column on "…", without
    // splitting a two-byte letter.
    const std::pair<std::pair<const char*, int>, const char*> cases[] = {
        {{"Ready.", 6}, "Ready."},
        {{"Ready.", 5}, "Read\xe2\x80\xa6"},
        {{"Ready.", 1}, "\xe2\x80\xa6"},
        {{"Ready.", 0}, ""},
        {{"d\xc3\xa9j\xc3\xa0 vu", 4}, "d\xc3\xa9j\xe2\x80\xa6"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(CutText(in.first, in.second), out) << in.first << " " << in.second;
    }
}

TEST(LaneBoardTest, NoColorSetForbidsColours) {
    const char* old = std::getenv("NO_COLOR");
    // setenv may invalidate the pointer from getenv, so the value is copied first; later `old` is
    // compared with null but not read.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(pelmo::cli::ColourAllowed());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(pelmo::cli::ColourAllowed());
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(pelmo::cli::ColourAllowed());
    // If the variable was unset at the start, the unsetenv above has already restored that. EXPECT
    // checks do not return early, so this line is reached even when one fails.
    if (old != nullptr) ::setenv("NO_COLOR", saved.c_str(), 1);
}

// A bench of more lanes than the terminal has lines: the lanes under way
// come first, the ended ones fill what is left, and one line counts the
// rest.
TEST(LaneBoardTest, MoreLanesThanLinesShowThoseUnderWayAndCountTheRest) {
    using pelmo::cli::BoardRows;
    using pelmo::cli::ChooseBoardRows;
    constexpr LaneTone D = LaneTone::kDone, F = LaneTone::kFailed, P = LaneTone::kPlain,
                       W = LaneTone::kWaiting;
    const std::set<int> six = {0, 1, 2, 3, 4, 5};
    struct Case {
        std::vector<LaneTone> tones;
        int lines;
        std::vector<int> shown;
        const char* rest;
    };
    const Case cases[] = {
        {{D, D, P, W, F, P}, 0, {0, 1, 2, 3, 4, 5}, ""},
        {{D, D, P, W, F, P}, 6, {0, 1, 2, 3, 4, 5}, ""},
        {{D, D, P, W, F, P}, 4, {2, 3, 5}, "\xe2\x80\xa6 and 3 more lanes: 2 done, 1 failed"},
        {{D, D, P, W, F, P}, 5, {0, 2, 3, 5}, "\xe2\x80\xa6 and 2 more lanes: 1 done, 1 failed"},
        {{P, P, P, P, P, P}, 3, {0, 1}, "\xe2\x80\xa6 and 4 more lanes: 4 under way"},
        {{P, D}, 1, {}, "\xe2\x80\xa6 and 6 more lanes: 1 done, 5 under way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const BoardRows rows = ChooseBoardRows(six, c.tones, c.lines);
        EXPECT_EQ(rows.shown, c.shown);
        EXPECT_EQ(pelmo::cli::HiddenLanesLine(rows), c.rest);
    }
}

// Drawn in place on a terminal of eight lines, sixteen lanes take seven of
// them, the next frame goes up over just those, and nothing scrolls away.
TEST(LaneBoardTest, AFrameNeverOutgrowsTheTerminal) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 8;
    size.ws_col = 120;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    FILE* out = ::fdopen(slave, "w");
    ASSERT_NE(out, nullptr);
    std::string drawn;
    {
        pelmo::cli::LaneBoard board(out, true);
        for (int i = 0; i < 16; ++i) {
            board.AppendRow(Row("Download flash now..."));
            board.Serve(i);
            board.SetTone(i, i < 4 ? LaneTone::kDone : LaneTone::kPlain);
        }
        board.SetFooter("Total 12.00 MB/s");
        for (int frame = 0; frame < 2; ++frame) {
            board.Draw(false);
            char buffer[8192];
            for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
                drawn.append(buffer, static_cast<size_t>(n));
                if (n < static_cast<ssize_t>(sizeof buffer)) break;
            }
        }
    }
    std::fclose(out);
    ::close(master);
    const size_t second = drawn.find("\x1b[7A");
    ASSERT_NE(second, std::string::npos) << "the second frame goes up the first's seven lines";
    const std::string first = drawn.substr(0, second);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 7) << first;
    EXPECT_NE(first.find("\xe2\x80\xa6 and 11 more lanes: 4 done, 7 under way"), std::string::npos)
        << first;
    EXPECT_NE(first.find("Total 12.00 MB/s"), std::string::npos);
}

}  // namespace

namespace {

// The run's ticks on a clock of the test's own: the notice comes once, 30 s
// into a wait in which no new port appeared, and its status line stays as
// long as such a wait lasts.
TEST(NoHandsetNoticeTest, ComesOnceThirtySecondsIntoAWaitWithoutANewPort) {
    struct Step {
        int64_t advanceMs;
        bool waiting;  // a lane waits for a newly plugged handset
        int ports;     // ports the rows have found
        bool said;     // the notice is printed at this tick
        bool shown;    // the board's status line holds it
    };
    const Step steps[] = {
        {0, false, 0, false, false},
        {60000, false, 0, false, false},  // nobody waits: no count
        {0, true, 0, false, false},       // the wait begins here
        {29999, true, 0, false, false},
        {1, true, 0, true, true},
        {10000, true, 0, false, true},  // said once
        {0, true, 1, false, false},     // a port appeared
        {29999, true, 1, false, false},
        {1, true, 1, false, true},  // another such wait: shown, not said again
        {0, false, 1, false, false},
    };
    pelmo::test::FakeClock clock;
    pelmo::cli::NoHandsetNotice notice(clock);
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        clock.Advance(step.advanceMs);
        const std::string said = notice.Tick(step.waiting, step.ports);
        EXPECT_EQ(!said.empty(), step.said) << said;
        EXPECT_EQ(!notice.StatusLine().empty(), step.shown);
        if (!said.empty()) {
            EXPECT_NE(said.find("no handset port has appeared"), std::string::npos) << said;
            EXPECT_NE(said.find("'pelmo-cli doctor' lists the ports"), std::string::npos) << said;
            EXPECT_EQ(notice.StatusLine().rfind("No handset port has appeared", 0), 0u);
        }
    }
}

}  // namespace
