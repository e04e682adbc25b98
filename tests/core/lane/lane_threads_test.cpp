#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/lane/slot_rules.h"
#include "core/platform_api/platform.h"
#include "tests/support/event_log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/platform_guard.h"

namespace pelmo {
namespace {

using test::EventLog;

class LaneThreadsTest : public testing::Test {
  protected:
    void SetUp() override {
        ResetSlotTableForTests();
        m_platform.clock = &m_clock;
        m_guard.emplace(m_platform);
    }
    void TearDown() override {
        m_gate.set_value();  // lets every blocked lane finish
        StopAllLanesAndJoin();
        ResetSlotTableForTests();
    }

    // A lane body that waits for the test's gate before it ends.
    std::function<void(int)> BlockedLane(const std::string& name) {
        return [this, name](int n) {
            m_log.Add(name + " start busy=" + std::to_string(LaneAt(n).bBusy) +
                      " stop=" + std::to_string(LaneAt(n).nStopSignal));
            m_released.wait();
            bool applied = EndLaneSlot(n, false, "Ready");
            m_log.Add(name + " end applied=" + std::to_string(applied));
        };
    }

    test::FakeClock m_clock{1700000000000LL};
    Platform m_platform;
    std::optional<test::PlatformGuard> m_guard;
    std::promise<void> m_gate;
    std::shared_future<void> m_released = m_gate.get_future().share();
    EventLog m_log;
};

TEST_F(LaneThreadsTest, StartMarksSlotBeforeTheWorkerAndStampsTheTime) {
    std::promise<std::string> seen;
    LaneAt(2).nProgress = 70;
    ASSERT_TRUE(StartLane(2, MODE_GET_VERSION, [&seen](int n) {
        seen.set_value(std::to_string(n) + " busy=" + std::to_string(LaneAt(n).bBusy) +
                       " mode=" + std::to_string(LaneAt(n).nMode) +
                       " progress=" + std::to_string(LaneAt(n).nProgress));
    }));
    EXPECT_EQ(LaneAt(2).tStart, m_clock.Now());
    EXPECT_EQ(seen.get_future().get(), "2 busy=1 mode=9 progress=0");
}

TEST_F(LaneThreadsTest, BusySlotRefusesSecondStart) {
    ASSERT_TRUE(StartLane(1, MODE_UPGRADE, BlockedLane("A")));
    EXPECT_FALSE(StartLane(1, MODE_GET_VERSION, BlockedLane("B")));
    EXPECT_EQ(LaneAt(1).nMode, MODE_UPGRADE);
    EXPECT_FALSE(StartLane(TheSlots().Size(), MODE_UPGRADE, BlockedLane("C")));
    EXPECT_FALSE(StartLaneThread(0, nullptr));
}

// The bench's lanes are set once at start: 1 to 32 of them, and a lane
// runs on any of those rows and on no other.
TEST_F(LaneThreadsTest, ABenchHasOneToThirtyTwoLanesAndRunsOnEachOfThem) {
    EXPECT_EQ(TheSlots().Size(), 8);
    for (const int refused : {0, -1, 33}) {
        EXPECT_FALSE(TheSlots().SetSize(refused)) << refused;
        EXPECT_EQ(TheSlots().Size(), 8);
    }
    for (const int lanes : {1, 16, 32}) {
        SCOPED_TRACE(lanes);
        ASSERT_TRUE(TheSlots().SetSize(lanes));
        const int last = lanes - 1;
        std::promise<int> ran;
        ASSERT_TRUE(StartLane(last, MODE_UPGRADE, [&ran](int n) {
            EndLaneSlot(n, true, "done");
            ran.set_value(n);
        }));
        EXPECT_FALSE(StartLane(lanes, MODE_UPGRADE, BlockedLane("beyond the bench")));
        EXPECT_EQ(ran.get_future().get(), last);
        ResetSlotTableForTests();  // joins the lane
        EXPECT_EQ(TheSlots().Size(), 8) << "the default again";
    }
}

TEST_F(LaneThreadsTest, NextLaneRunsOnlyAfterTheStoppedWorkerEnded) {
    ASSERT_TRUE(StartLane(4, MODE_UPGRADE, BlockedLane("A")));
    m_log.WaitFor(1);
    StopSlot(4);
    ASSERT_EQ(LaneAt(4).bBusy, 0);
    ASSERT_TRUE(StartLane(4, MODE_UPGRADE, [this](int n) {
        m_log.Add("B start busy=" + std::to_string(LaneAt(n).bBusy) +
                  " stop=" + std::to_string(LaneAt(n).nStopSignal));
        m_log.Add("B end applied=" + std::to_string(EndLaneSlot(n, true, "Upgrade finished!")));
    }));
    EXPECT_TRUE(LaneWorkerAlive(4));
    EXPECT_EQ(LaneAt(4).bBusy, 1);

    m_gate.set_value();
    m_gate = std::promise<void>();  // TearDown's release goes to a fresh gate
    m_log.WaitFor(4);
    StopAllLanesAndJoin();

    // A, stopped and superseded, leaves the slot to B; B starts with a clear
    // stop signal and owns the end state.
    EXPECT_EQ(m_log.Events(),
              (std::vector<std::string>{"A start busy=1 stop=0", "A end applied=0",
                                        "B start busy=1 stop=0", "B end applied=1"}));
    EXPECT_EQ(LaneAt(4).strStatus.Get(), "Upgrade finished!");
    EXPECT_FALSE(LaneWorkerAlive(4));
}

TEST_F(LaneThreadsTest, StopBeforeTheQueuedLaneRanCancelsIt) {
    ASSERT_TRUE(StartLane(0, MODE_UPGRADE, BlockedLane("A")));
    m_log.WaitFor(1);
    StopSlot(0);
    ASSERT_TRUE(StartLane(0, MODE_UPGRADE, BlockedLane("B")));
    StopSlot(0);

    m_gate.set_value();
    m_gate = std::promise<void>();
    StopAllLanesAndJoin();

    EXPECT_EQ(m_log.Events(),
              (std::vector<std::string>{"A start busy=1 stop=0", "A end applied=0"}));
    EXPECT_EQ(LaneAt(0).bBusy, 0);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Ready");
    EXPECT_EQ(LaneAt(0).nStopSignal, STOP_SIGNAL);
}

TEST_F(LaneThreadsTest, ExitStopsBusyLanesAndJoinsThem) {
    for (int n : {1, 6}) {
        ASSERT_TRUE(StartLane(n, MODE_UPGRADE, [this](int slot) {
            m_log.Add("waiting " + std::to_string(slot));
            // A waiting loop that polls its slot's stop signal (rule 5).
            while (LaneAt(slot).nStopSignal != STOP_SIGNAL) m_clock.SleepMs(250);
            m_log.Add("stopped " + std::to_string(slot));
        }));
    }
    m_log.WaitFor(2);
    StopAllLanesAndJoin();
    std::vector<std::string> events = m_log.Events();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events,
              (std::vector<std::string>{"stopped 1", "stopped 6", "waiting 1", "waiting 6"}));
    EXPECT_FALSE(LaneWorkerAlive(1));
    EXPECT_FALSE(LaneWorkerAlive(6));
}

TEST(SharedTextHandOverTest, ReaderOnlyEverSeesWholeTexts) {
    ResetSlotTableForTests();
    const std::string a(200, 'a');
    const std::string b = "Download ROM " + std::string(300, 'b');
    Lane& slot = LaneAt(5);
    slot.strStatus.Set(a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            slot.strStatus.Set(i % 2 == 0 ? b : a);
            slot.strCuRef.Set(i % 2 == 0 ? "QX71EU0100001" : "");
            slot.nProgress = i % 101;
        }
        done = true;
    });
    long copies = 0;
    long torn = 0;
    while (!done || copies < 1000) {
        std::string s = slot.strStatus.Get();
        std::string cu = slot.strCuRef.Get();
        int32_t p = slot.nProgress;
        if ((s != a && s != b) || (!cu.empty() && cu != "QX71EU0100001") || p < 0 || p > 100)
            ++torn;
        ++copies;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    ResetSlotTableForTests();
}

}  // namespace
}  // namespace pelmo
