// Port discovery against virtual handsets in the device registry: what a
// search takes and ignores, the waits that end with their own codes, and
// Stop during each wait.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clocked_os_services.h"
#include "connect_bench.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/ports/com_port_search.h"
#include "core/stages/download_stage.h"
#include "core/stages/high_speed_switch.h"
#include "tests/support/fake_clock.h"

namespace pelmo::integration {
namespace {

// Drives GetLaneComPort on a second thread while the test plugs and unplugs handsets. A search
// compares the registry with what was there when it began, so each test must plug early handsets
// before StartSearch, and newcomers only after it returns.
class PortDiscovery : public ConnectBench {
  protected:
    // Starts the lane's port decision for slot n and waits for its baseline.
    LaneRun StartSearch(int n, uint16_t* port) {
        // The lane thread writes through `port` until the stage ends. Callers therefore declare
        // the variable before the LaneRun, so that it is destroyed after it, and read it only
        // after get().
        LaneRun run = RunOnLane([n, port] { return GetLaneComPort(n, port, true); });
        // EXPECT, because ASSERT cannot be used in a function that returns a value. A handset
        // plugged before this point could fall into the baseline and be ignored.
        EXPECT_TRUE(WaitForInsertPrompt(n));
        return run;
    }
    // Lets the search poll the registry `passes` times more.
    void LetItPoll(long passes = 2) {
        // An enumeration is counted when it finishes, so the first one counted may have begun
        // before this call. With 7 counted, the wait is for 9: the 8th may have started too early
        // to see a change just made, but the 9th starts after it.
        ASSERT_TRUE(m_eboot->WaitForEnumerations(m_eboot->Enumerations(), passes));
    }
};

TEST_F(PortDiscovery, NeverPluggedSearchRunsUntilStop) {
    uint16_t port = 0;
    LaneRun search = StartSearch(0, &port);
    LetItPoll(5);
    StopSlot(0);
    EXPECT_EQ(search.get(), 10002);
    EXPECT_EQ(TheSlots().nPortCount.load(), 0);
    EXPECT_EQ(LaneAt(0).nComPort.load(), 0);
    EXPECT_TRUE(m_prompt.Messages().empty());
}

TEST_F(PortDiscovery, HandsetsPresentAtTheStartAreIgnoredAThirdIsTaken) {
    ASSERT_NE(Plug(Profile("first")), nullptr);
    ASSERT_NE(Plug(Profile("second")), nullptr);
    uint16_t port = 0;
    LaneRun search = StartSearch(0, &port);
    LetItPoll();
    sim::VirtualHandset* third = Plug(Profile("third"));
    ASSERT_NE(third, nullptr);
    ASSERT_EQ(search.get(), 0);
    EXPECT_EQ(port, third->State().comNumber);
    EXPECT_EQ(LaneAt(0).nComPort.load(), port);
    EXPECT_EQ(TheSlots().nPortCount.load(), 1);
}

TEST_F(PortDiscovery, PortThatVanishesAndComesBackIsNotTaken) {
    sim::VirtualHandset* early = Plug(Profile("early"));
    ASSERT_NE(early, nullptr);
    const uint16_t earlyCom = early->State().comNumber;
    uint16_t port = 0;
    LaneRun search = StartSearch(0, &port);
    early->Unplug();
    // The search has to see the registry without the port; otherwise the return below would look
    // as if nothing had changed.
    LetItPoll();
    sim::HandsetProfile again = Profile("early again");
    // The same COM number is forced, since the rule under test is about a port number seen in the
    // baseline, not about a particular handset.
    again.comNumber = earlyCom;
    ASSERT_NE(Plug(again), nullptr);
    // Polls with the old port back and no newcomer, so a search that wrongly took it would end
    // here with earlyCom.
    LetItPoll();
    sim::VirtualHandset* fresh = Plug(Profile("fresh"));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(search.get(), 0);
    EXPECT_EQ(port, fresh->State().comNumber);
    EXPECT_NE(port, earlyCom);
}

TEST_F(PortDiscovery, KnownPortOpensWhilePluggedAndEndsWith10038OnceUnplugged) {
    sim::VirtualHandset* handset = Plug(Profile("known"));
    ASSERT_NE(handset, nullptr);
    const uint16_t com = handset->State().comNumber;
    LaneAt(0).nComPort = com;
    TheSlots().nPortCount = 1;
    uint16_t port = 0;
    ASSERT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(port, com);

    handset->Unplug();
    test::FakeClock clock;
    ClockedOsServices os(*m_os, clock);
    UseClock(&clock, &os);
    const int64_t start = clock.NowMs();
    port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 10038);
    EXPECT_EQ(port, 0);
    EXPECT_GE(clock.NowMs() - start, 30000);
    EXPECT_EQ(m_prompt.Messages(),
              std::vector<std::string>{"COM " + std::to_string(com) +
                                       " handset not inserted, you can click 'new' to get your "
                                       "current com port"});
    EXPECT_EQ(TheSlots().nPortCount.load(), 1);
}

TEST_F(PortDiscovery, NewPortOfAnIdleRowEndsWith10040) {
    const uint16_t rowCom = registry::AllocateComNumber(m_registry);
    LaneAt(0).nComPort = rowCom;
    TheSlots().nPortCount = 1;
    uint16_t port = 0;
    LaneRun search = StartSearch(1, &port);
    sim::HandsetProfile profile = Profile("idle row's");
    profile.comNumber = rowCom;
    ASSERT_NE(Plug(profile), nullptr);
    EXPECT_EQ(search.get(), 10040);
    const std::string com = std::to_string(rowCom);
    EXPECT_EQ(m_prompt.Messages(), std::vector<std::string>{"This Com Port " + com +
                                                            " has exist.Please select Com port " +
                                                            com + " to download"});
    EXPECT_EQ(TheSlots().nPortCount.load(), 1);
    EXPECT_EQ(LaneAt(1).nComPort.load(), 0);
}

TEST_F(PortDiscovery, NewPortOfABusyRowStartsTheSearchOver) {
    const uint16_t rowCom = registry::AllocateComNumber(m_registry);
    LaneAt(0).nComPort = rowCom;
    TheSlots().nPortCount = 1;
    LaneAt(0).bBusy = 1;
    uint16_t port = 0;
    LaneRun search = StartSearch(1, &port);
    sim::HandsetProfile others = Profile("other lane's");
    others.comNumber = rowCom;
    ASSERT_NE(Plug(others), nullptr);
    ASSERT_TRUE(m_eboot->WaitForLine("end to search com port"));
    LetItPoll();
    sim::VirtualHandset* own = Plug(Profile("own"));
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(search.get(), 0);
    EXPECT_EQ(port, own->State().comNumber);
    EXPECT_EQ(LaneAt(1).nComPort.load(), port);
    EXPECT_EQ(TheSlots().nPortCount.load(), 2);
    EXPECT_TRUE(m_prompt.Messages().empty());
}

TEST_F(PortDiscovery, HighSpeedPortThatNeverAppearsEndsWith10037) {
    sim::HandsetProfile profile = Profile("no high speed");
    profile.faults.noHighSpeed = true;
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    // Connects on the real clock; the fake one is installed only for the wait that follows.
    ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    test::FakeClock clock;
    ClockedOsServices os(*m_os, clock);
    UseClock(&clock, &os);
    const int64_t start = clock.Now();
    EXPECT_EQ(SwitchToHighSpeedPort(*m_lane), 10037);
    // Strictly more than 30: a search begun at 100 may end at 131 but not at 130.
    EXPECT_GT(clock.Now() - start, 30);
    // The flag is shared by all lanes, so the timeout path has to release it too.
    EXPECT_FALSE(g_bHsSearchBusy.load());
    EXPECT_TRUE(m_eboot->WaitForLine("Search hs usb port timeout!"));
    ASSERT_TRUE(handset->WaitGone(10000));
    EXPECT_EQ(handset->State().endReason, "high-speed port never came up");
    EXPECT_TRUE(RegistryFiles().empty());
}

// --- Stop during each wait ------------------------------------------------

struct StopCase {
    const char* name;
    // Puts the slot where the wait happens; the stage to run; the sign that
    // the wait has begun; the stage's result after Stop.
    std::function<void(PortDiscovery&)> arrange;
    std::function<int(uint16_t*)> stage;
    // Called on the test's thread while `stage` runs on the lane's. It takes the base fixture
    // because StopDuringWait, which is parameterised by this struct, is not yet declared; the
    // cases cast down to it.
    std::function<bool(PortDiscovery&)> waiting;
    int status;
};

// The helpers are public because the lambdas in the case table call them from outside the class.
class StopDuringWait : public PortDiscovery, public ::testing::WithParamInterface<StopCase> {
  public:
    void ConnectNoHighSpeedHandset() {
        sim::HandsetProfile profile = Profile("no high speed");
        profile.faults.noHighSpeed = true;
        sim::VirtualHandset* handset = Plug(profile);
        ASSERT_NE(handset, nullptr);
        ASSERT_EQ(ConnectLane(0, handset->State().comNumber), 0);
    }
    bool HighSpeedSearchPolls() {
        // The log line comes first, then two further enumerations counted from that moment, so
        // Stop arrives while the search is polling and not while it is starting.
        return m_eboot->WaitForLine("GetHighSpeedDynamicComPort 0 has exist") &&
               m_eboot->WaitForEnumerations(m_eboot->Enumerations(), 2);
    }
    bool Prompted() { return WaitForInsertPrompt(0); }
};

TEST_P(StopDuringWait, EndsTheWaitWithItsCode) {
    const StopCase& c = GetParam();
    c.arrange(*this);
    uint16_t port = 0;
    LaneRun run = RunOnLane([&c, &port] { return c.stage(&port); });
    // Stop must not come before the wait has begun, or the test would pass without exercising it.
    ASSERT_TRUE(c.waiting(*this));
    StopSlot(0);
    EXPECT_EQ(run.get(), c.status);
    EXPECT_TRUE(m_prompt.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    PortWaits, StopDuringWait,
    ::testing::Values(
        StopCase{"NewPortSearch", [](PortDiscovery&) {},
                 [](uint16_t* port) { return GetLaneComPort(0, port, true); },
                 [](PortDiscovery& t) { return static_cast<StopDuringWait&>(t).Prompted(); },
                 10002},
        // Reads as "opened": the connect that follows sees the stop.
        StopCase{"KnownPortWait",
                 [](PortDiscovery&) {
                     LaneAt(0).nComPort = 250;
                     TheSlots().nPortCount = 1;
                 },
                 [](uint16_t* port) { return GetLaneComPort(0, port, true); },
                 [](PortDiscovery& t) { return static_cast<StopDuringWait&>(t).Prompted(); }, 0},
        StopCase{
            "HighSpeedSearch",
            [](PortDiscovery& t) { static_cast<StopDuringWait&>(t).ConnectNoHighSpeedHandset(); },
            [](uint16_t* port) { return GetHighSpeedDynamicComPort(port, 0); },
            [](PortDiscovery& t) { return static_cast<StopDuringWait&>(t).HighSpeedSearchPolls(); },
            10002}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmo::integration
