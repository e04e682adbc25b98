// The two steps of Ctrl-C while handsets are served.
#include "cli/interrupt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo::cli {
namespace {

using Action = InterruptSteps::Action;

// One press with the ports being written at that moment, then the action and the exact message
// expected for it.
struct Press {
    int64_t atMs;
    std::vector<int> writing;
    Action action;
    std::string message;
};

struct StepsCase {
    // Also becomes the end of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    std::vector<Press> presses;
};

// GoogleTest finds this through the namespace of StepsCase; without it a failing case would be
// shown as raw bytes.
void PrintTo(const StepsCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptStepsTest : public ::testing::TestWithParam<StepsCase> {};

TEST_P(InterruptStepsTest, DecidesEachPress) {
    // One object for the whole sequence, because what a press does depends on the time of the
    // press before it.
    InterruptSteps steps;
    for (const Press& press : GetParam().presses) {
        SCOPED_TRACE(press.atMs);
        InterruptSteps::Step step = steps.OnInterrupt(press.atMs, press.writing);
        EXPECT_EQ(step.action, press.action);
        EXPECT_EQ(step.message, press.message);
    }
}

const char kStopAll[] = "pelmo-cli: stopping every lane\n";
const char kQuit[] = "pelmo-cli: quitting at once\n";

// The limit is exact: 5999 - 1000 = 4999 ms still quits, while 6000 - 1000 = 5000 ms counts as a
// first press, after which 7000 is a second one. A first press at time 0 counts like any other, so
// the one at 10 quits. The second message names only the ports still being written: COM5 has ended
// by then, leaving COM7 and COM9.
INSTANTIATE_TEST_SUITE_P(
    Presses, InterruptStepsTest,
    ::testing::Values(
        StepsCase{"NothingWriting", {{1000, {}, Action::kStopLanes, kStopAll}}},
        StepsCase{"OneWritingThenQuit",
                  {{1000,
                    {5},
                    Action::kStopLanes,
                    "pelmo-cli: stopping every lane; COM5 is being written and will be finished "
                    "first (Ctrl-C again within 5 s quits at once)\n"},
                   {5999,
                    {5},
                    Action::kQuitNow,
                    "pelmo-cli: quitting at once; COM5 is half-written and must be upgraded "
                    "again\n"}}},
        StepsCase{"ThreeWriting",
                  {{0,
                    {5, 7, 9},
                    Action::kStopLanes,
                    "pelmo-cli: stopping every lane; COM5, COM7 and COM9 are being written and "
                    "will be finished first (Ctrl-C again within 5 s quits at once)\n"},
                   {10,
                    {7, 9},
                    Action::kQuitNow,
                    "pelmo-cli: quitting at once; COM7 and COM9 are half-written and must be "
                    "upgraded again\n"}}},
        // Five seconds or more after the last press: a first press again.
        StepsCase{"LateSecondPressStopsAgain",
                  {{1000, {}, Action::kStopLanes, kStopAll},
                   {6000, {}, Action::kStopLanes, kStopAll},
                   {7000, {}, Action::kQuitNow, kQuit}}},
        StepsCase{"WritingEndedBeforeTheSecond",
                  {{1000,
                    {5},
                    Action::kStopLanes,
                    "pelmo-cli: stopping every lane; COM5 is being written and will be finished "
                    "first (Ctrl-C again within 5 s quits at once)\n"},
                   {2000, {}, Action::kQuitNow, kQuit}}}),
    [](const ::testing::TestParamInfo<StepsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmo::cli
