#include "core/ports/com_port_search.h"

#include <gtest/gtest.h>

#include "core/lane/product_table.h"
#include "core/lane/slot_table.h"
#include "core/settings/settings.h"
#include "core/stages/high_speed_switch.h"
#include "tests/core/ports/scripted_eboot_library.h"
#include "tests/core/ports/scripted_os_services.h"
#include "tests/core/stages/scripted_flash_library.h"
#include "tests/support/fake_clock.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_prompt.h"

namespace pelmo {
namespace {

using test::Vcom;

// These are keys into ScriptedEbootLibrary::devices: arrivals are looked for under the first or
// the second, the port after the high-speed switch under the third.
constexpr const char* kNormal = "2000";
constexpr const char* kEmergency = "0003";
constexpr const char* kHighSpeed = "2001";

// A clock whose pauses end at once when their condition holds already, as
// the system clock's do within a millisecond.
class WakingClock : public test::FakeClock {
  public:
    // A woken pause does not go through SleepMs, so Sleeps() and woken together tell full pauses
    // from cut ones.
    void SleepMsUntil(int64_t ms, const std::function<bool()>& done) override {
        if (done()) {
            ++woken;
            return;
        }
        SleepMs(ms);
    }
    int woken = 0;
};

class PortSearch : public ::testing::Test {
  protected:
    PortSearch() : m_os(&m_clock), m_guard(MakePlatform()) {
        for (int i = 0; i < TheSlots().Size(); ++i) {
            LaneAt(i).nStopSignal = 0;
            LaneAt(i).bBusy = 0;
            LaneAt(i).nProductModel = 0;
            LaneAt(i).strStatus.Clear();
            LaneAt(i).nComPort = 0;
        }
        TheSlots().nPortCount = 0;
        TheSettings().bEmergencyDownload = 0;
        m_savedProduct = g_ProductTable[0];
        g_ProductTable[0] = ProductRecord{};
        g_ProductTable[0].strPlatform = "Test";
        g_ProductTable[0].nChipCode = 1;
    }
    ~PortSearch() override { g_ProductTable[0] = m_savedProduct; }

    Platform MakePlatform() {
        Platform p;
        p.eboot = &m_eboot;
        p.os = &m_os;
        p.clock = &m_clock;
        p.prompt = &m_prompt;
        p.flash = &m_flash;
        return p;
    }

    // From enumeration `call` of `productId` on, the devices are `names`. A
    // search lists the present ports until two lists in a row agree (calls
    // 0 and 1 when nothing changes) before it looks for a new one.
    void At(const std::string& productId, int call, std::vector<std::string> names) {
        m_steps.push_back({productId, call, std::move(names)});
        m_eboot.onEnumerate = [this](const std::string& pid, int c) {
            for (const auto& s : m_steps) {
                if (s.productId != pid || s.call != c) continue;
                m_eboot.devices[pid] = s.names;
                if (m_countChanges) ++m_eboot.changes;
            }
        };
    }
    void StopAt(const std::string& productId, int call, int slot) {
        At(productId, call, m_eboot.devices[productId]);
        auto inner = m_eboot.onEnumerate;
        m_eboot.onEnumerate = [=](const std::string& pid, int c) {
            inner(pid, c);
            if (pid == productId && c == call) LaneAt(slot).nStopSignal = STOP_SIGNAL;
        };
    }

    struct Step {
        std::string productId;
        int call;
        std::vector<std::string> names;
    };
    std::vector<Step> m_steps;
    bool m_countChanges = false;  // each step moves the change count
    WakingClock m_clock;
    test::ScriptedEbootLibrary m_eboot;
    test::ScriptedOsServices m_os;
    test::ScriptedPrompt m_prompt;
    test::ScriptedFlashLibrary m_flash;
    test::PlatformGuard m_guard;
    ProductRecord m_savedProduct{};
};

// --- OwnComPortEnumerate ---------------------------------------------------

TEST_F(PortSearch, EnumerationReadsTheNumberBehindCom) {
    // Eight names give six entries. The first of two numbers counts, so the second name reads as
    // 12, and leading zeros do not matter, so (COM007) reads as 7. A name without a number still
    // takes an entry, as 0, while (COM256) is above the range and is left out.
    m_eboot.devices[kNormal] = {"USB VCOM (COM7)", "x (COM12) y (COM13)", "(COM007)", "(COM)",
                                "No port here",    "(COM99999999999)",    "(COM256)", "(COM255)"};
    uint16_t ports[kMaxComPorts] = {};
    // A count other than 0 on entry shows that it is overwritten, not added to.
    uint16_t count = 99;
    EXPECT_EQ(OwnComPortEnumerate(ports, &count, kNormal, "0E8D"), 0);
    ASSERT_EQ(count, 6);
    EXPECT_EQ(std::vector<uint16_t>(ports, ports + count),
              (std::vector<uint16_t>{7, 12, 7, 0, 0, 255}));
    EXPECT_TRUE(m_eboot.Logged("com port disappear!"));
}

TEST_F(PortSearch, EnumerationLogsEachDeviceAndSkipsVanishedOnes) {
    m_eboot.devices[kNormal] = {Vcom(3), Vcom(4)};
    // The device count still says 2, but index 0 is gone when its path is asked for. The list
    // closes up: COM4 lands in ports[0] and no gap is left for the missing device.
    m_eboot.vanishing = {0};
    uint16_t ports[kMaxComPorts] = {};
    uint16_t count = 0;
    OwnComPortEnumerate(ports, &count, kNormal, "0E8D");
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ports[0], 4);
    const std::vector<std::string> expected = {
        "GetDeviceNumber",
        "After GetDeviceNumber device_number = 2, PID = 2000, VID = 0E8D",
        "Before GetPresentDevicePath i = 0",
        "Before GetPresentDevicePath i = 1",
        "port_name = MediaTek PreLoader USB VCOM (COM4), i = 1",
        "strTemp = MediaTek PreLoader USB VCOM (COM4)",
        "strTemp = 4)",
        "end of OwnComPortEnumerate",
    };
    EXPECT_EQ(m_eboot.lines, expected);
}

TEST_F(PortSearch, EnumerationOfMoreThan256DevicesFillsTheListOnly) {
    // The 300 devices exceed the list; the extra element behind it holds 0xBEEF and would change
    // if a write ran past the end.
    std::vector<std::string> many(300, Vcom(5));
    m_eboot.devices[kNormal] = many;
    uint16_t ports[kMaxComPorts + 1] = {};
    ports[kMaxComPorts] = 0xBEEF;
    uint16_t count = 0;
    OwnComPortEnumerate(ports, &count, kNormal, "0E8D");
    EXPECT_EQ(count, kMaxComPorts);
    EXPECT_EQ(ports[kMaxComPorts], 0xBEEF);
}

// --- GetLaneComPort on the "New" slot -------------------------------------

TEST_F(PortSearch, TwoHandsetsPresentAreIgnoredAndAThirdIsTaken) {
    m_eboot.devices[kNormal] = {Vcom(3), Vcom(4)};
    At(kNormal, 5, {Vcom(3), Vcom(4), Vcom(5)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(port, 5);
    EXPECT_EQ(TheSlots().nPortCount.load(), 1);
    EXPECT_EQ(LaneAt(0).nComPort.load(), 5);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Please insert handset now...(with USB cable)");
    EXPECT_EQ(m_clock.Sleeps(), 3);  // 50 ms after each unchanged pass
    EXPECT_TRUE(m_eboot.Logged("begin to search com port"));
    EXPECT_TRUE(m_eboot.Logged("end to search com port"));
    EXPECT_TRUE(m_eboot.Logged("Find new usb com port : COM5"));
    EXPECT_TRUE(m_prompt.Messages().empty());
}

TEST_F(PortSearch, APortThatVanishesAndComesBackIsNotTaken) {
    m_eboot.devices[kNormal] = {Vcom(3)};
    // COM3 is missing at call 2 and back at call 3. It stays known all the while, so its return is
    // no arrival; COM7 at call 5 is one.
    At(kNormal, 2, {});
    At(kNormal, 3, {Vcom(3)});
    At(kNormal, 5, {Vcom(3), Vcom(7)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(port, 7);
}

// Another lane's handset leaves its boot-ROM port (COM3) while this lane
// lists the present ports, so that list misses COM4, there all along: COM4
// is never taken for a newly plugged handset, the handset on COM9 is.
TEST_F(PortSearch, APortMissedWhileAnotherGoesIsNotTakenForANewOne) {
    m_eboot.devices[kNormal] = {Vcom(3), Vcom(4), Vcom(7)};
    m_eboot.onDevicePath = [this](const std::string& pid, int index) {
        if (pid == kNormal && index == 1 && m_eboot.enumerations[kNormal] == 1) {
            m_eboot.devices[kNormal] = {Vcom(4), Vcom(7)};
        }
    };
    At(kNormal, 6, {Vcom(4), Vcom(7), Vcom(9)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(port, 9);
    EXPECT_EQ(LaneAt(0).nComPort.load(), 9);
}

TEST_F(PortSearch, ExtendedInfoProductsGetThePowerKeyPrompt) {
    g_ProductTable[0].bExtendedInfo = 1;
    At(kNormal, 2, {Vcom(5)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(LaneAt(0).strStatus.Get(),
              "Please long press power on key no less then 7S if the download process doesn't "
              "begin");

    LaneAt(1).strStatus.Set("kept");
    At(kNormal, 5, {Vcom(5), Vcom(6)});
    EXPECT_EQ(SearchNewComPort(&port, 1, false), 0);
    EXPECT_EQ(LaneAt(1).strStatus.Get(), "kept");
}

TEST_F(PortSearch, ArrivalIdentityFollowsEmergencyModeAndChipCode) {
    struct Case {
        int emergency;
        int chipCode;
        uint16_t expected;
    };
    const Case cases[] = {{0, 1, 21}, {1, 1, 31}, {0, 2, 31}, {1, 2, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.emergency << " " << c.chipCode);
        m_eboot = test::ScriptedEbootLibrary{};
        m_steps.clear();
        TheSettings().bEmergencyDownload = c.emergency;
        g_ProductTable[0].nChipCode = c.chipCode;
        At(kNormal, 2, {Vcom(21)});
        At(kEmergency, 2, {Vcom(31)});
        uint16_t port = 0;
        EXPECT_EQ(SearchNewComPort(&port, 0, true), 0);
        EXPECT_EQ(port, c.expected);
    }
}

TEST_F(PortSearch, NewPortWithoutComNumberEndsWith1013) {
    At(kNormal, 2, {"Unnamed device"});
    uint16_t port = 99;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 1013);
    EXPECT_TRUE(m_eboot.Logged("Get com port is 0"));
    EXPECT_EQ(TheSlots().nPortCount.load(), 0);
}

TEST_F(PortSearch, NewPortOfAnIdleRowEndsWith10040) {
    LaneAt(0).nComPort = 5;
    TheSlots().nPortCount = 1;
    At(kNormal, 2, {Vcom(5)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(1, &port, true), 10040);
    EXPECT_EQ(m_prompt.Messages(),
              std::vector<std::string>{"This Com Port 5 has exist.Please select Com port 5 to "
                                       "download"});
    EXPECT_EQ(TheSlots().nPortCount.load(), 1);
    EXPECT_EQ(LaneAt(1).nComPort.load(), 0);
}

TEST_F(PortSearch, NewPortOfABusyRowStartsTheSearchOver) {
    LaneAt(0).nComPort = 5;
    TheSlots().nPortCount = 1;
    LaneAt(0).bBusy = 1;
    At(kNormal, 2, {Vcom(5)});
    At(kNormal, 6, {Vcom(5), Vcom(8)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(1, &port, true), 0);
    EXPECT_EQ(port, 8);
    EXPECT_EQ(TheSlots().nPortCount.load(), 2);
    EXPECT_EQ(LaneAt(1).nComPort.load(), 8);
    EXPECT_EQ(m_eboot.CountLogged("end to search com port"), 2);
    EXPECT_TRUE(m_prompt.Messages().empty());
}

// On a bench of sixteen the rows past the eighth are rows like the others:
// their busy lanes keep their ports, and the last row takes the last port.
TEST_F(PortSearch, RowsPastTheEighthKeepTheirPortsAndTheLastRowTakesTheLast) {
    ASSERT_TRUE(TheSlots().SetSize(16));
    std::vector<std::string> present;  // every row's port but row 12's
    for (int i = 0; i < 15; ++i) {
        LaneAt(i).nComPort = static_cast<uint16_t>(20 + i);
        LaneAt(i).bBusy = 1;
        if (i != 12) present.push_back(Vcom(20 + i));
    }
    TheSlots().nPortCount = 15;
    // Row 12's handset comes back on its port (after a reboot) before the
    // new one arrives.
    m_eboot.devices[kNormal] = present;
    present.push_back(Vcom(32));
    At(kNormal, 2, present);
    present.push_back(Vcom(40));
    At(kNormal, 6, present);
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(15, &port, true), 0);
    EXPECT_EQ(port, 40);
    EXPECT_EQ(TheSlots().nPortCount.load(), 16);
    EXPECT_EQ(LaneAt(15).nComPort.load(), 40);
    EXPECT_EQ(LaneAt(12).nComPort.load(), 32);
    EXPECT_EQ(m_eboot.CountLogged("end to search com port"), 2) << "row 12's port was not taken";
    for (Lane& lane : TheSlots()) {
        lane.bBusy = 0;
        lane.nComPort = 0;
    }
    ReleaseLanePortClaim(15);
    TheSlots().SetSize(8);
}

// Two tool processes on one installation: a handset the other one claimed
// is left to it while it stays, and the lane takes the next arrival; once
// that port goes, a handset coming on it again is a new arrival.
TEST_F(PortSearch, AHandsetAnotherProcessClaimedIsLeftToIt) {
    m_os.claimedElsewhere = {5};
    At(kNormal, 2, {Vcom(5)});
    At(kNormal, 5, {Vcom(5), Vcom(8)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(port, 8);
    EXPECT_EQ(LaneAt(0).nComPort.load(), 8);
    EXPECT_EQ(m_os.claims, (std::vector<uint16_t>{5, 8}));
    EXPECT_TRUE(
        m_eboot.Logged("COM5 is being served by another pelmo process; waiting for another handset"));
    EXPECT_TRUE(m_os.releases.empty()) << "the lane holds its claim to its end";
    ReleaseLanePortClaim(0);
    EXPECT_EQ(m_os.releases, (std::vector<uint16_t>{8}));
    ReleaseLanePortClaim(0);
    EXPECT_EQ(m_os.releases.size(), 1u) << "released once";

    // The other process is done with COM6 at once, but its handset stays:
    // still not this lane's, until it goes and a handset comes on it again.
    m_os.claims.clear();
    m_os.claimedElsewhere = {6};
    m_os.elsewhereLetsGo = true;
    m_steps.clear();
    m_eboot.enumerations.clear();
    m_eboot.devices[kNormal] = {Vcom(4)};
    At(kNormal, 2, {Vcom(4), Vcom(6)});
    At(kNormal, 3, {Vcom(6)});  // a change, with COM6 still there
    At(kNormal, 4, {});
    At(kNormal, 5, {Vcom(6)});
    EXPECT_EQ(SearchNewComPort(&port, 1, false), 0);
    EXPECT_EQ(port, 6);
    EXPECT_EQ(m_os.claims, (std::vector<uint16_t>{6, 6}));
    EXPECT_EQ(m_eboot.enumerations[kNormal], 6);
    ReleaseLanePortClaim(1);
}

// A port that turns out to be another row's is not kept claimed.
TEST_F(PortSearch, APortOfAnotherRowIsNotKeptClaimed) {
    LaneAt(0).nComPort = 5;
    TheSlots().nPortCount = 1;
    At(kNormal, 2, {Vcom(5)});
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(1, &port, true), 10040);
    EXPECT_EQ(m_os.claims, std::vector<uint16_t>{5});
    EXPECT_EQ(m_os.releases, std::vector<uint16_t>{5});
}

TEST_F(PortSearch, PortsAbove255AndHundredsOfDevicesAreNeverTaken) {
    std::vector<std::string> present;
    for (int com = 1; com <= 299; ++com) {
        if (com != 42) present.push_back(Vcom(com));
    }
    m_eboot.devices[kNormal] = present;
    std::vector<std::string> later = present;
    later.push_back(Vcom(1000));
    later.push_back(Vcom(65535));
    At(kNormal, 2, later);
    // COM1 to COM41 fill positions 0 to 40, so COM42 goes in at 41 and the list stays in order.
    // Call 2 added nothing but numbers above 255, which must not end the search.
    later.insert(later.begin() + 41, Vcom(42));
    At(kNormal, 5, later);
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 0);
    EXPECT_EQ(port, 42);
}

// --- a known port ---------------------------------------------------------

TEST_F(PortSearch, KnownPortThatOpensIsGivenBack) {
    LaneAt(2).nComPort = 6;
    TheSlots().nPortCount = 3;
    m_os.openTest = [](uint16_t p, int call) { return p == 6 && call == 3; };
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(2, &port, true), 0);
    EXPECT_EQ(port, 6);
    EXPECT_EQ(m_os.opens, 4);
    EXPECT_EQ(TheSlots().nPortCount.load(), 3);
    EXPECT_EQ(LaneAt(2).strStatus.Get(), "Please insert handset now...(with USB cable)");
}

TEST_F(PortSearch, KnownPortUnpluggedEndsWith10038After30Seconds) {
    LaneAt(0).nComPort = 6;
    TheSlots().nPortCount = 1;
    const int64_t start = m_clock.NowMs();
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 10038);
    EXPECT_GE(m_clock.NowMs() - start, 30000);
    EXPECT_LT(m_clock.NowMs() - start, 30000 + m_os.msPerOpen);
    EXPECT_EQ(m_prompt.Messages(),
              std::vector<std::string>{
                  "COM 6 handset not inserted, you can click 'new' to get your current com port"});
}

// An open test that takes no time: the wait pauses between tests instead of
// spinning, at most 50 ms each time, and still gives up after 30 seconds.
TEST_F(PortSearch, KnownPortWaitPausesBetweenOpenTests) {
    m_os.msPerOpen = 0;
    const int64_t start = m_clock.NowMs();
    EXPECT_EQ(WaitReferComPort(6, 0, false), 10038);
    EXPECT_GE(m_clock.NowMs() - start, 30000);
    // There are n - 1 gaps between n tests, and each needs a pause. With pauses of at most 50 ms,
    // 30 seconds hold at least 30000 / 50 = 600 tests.
    EXPECT_GE(m_clock.Sleeps(), m_os.opens - 1);
    EXPECT_GE(m_os.opens, 30000 / 50);
    EXPECT_EQ(m_prompt.Messages().size(), 1u);
}

// --- Stop during each wait ------------------------------------------------

TEST_F(PortSearch, StopEndsEveryWait) {
    uint16_t port = 0;
    LaneAt(0).nStopSignal = STOP_SIGNAL;
    EXPECT_EQ(GetLaneComPort(0, &port, true), 10002);
    EXPECT_EQ(m_eboot.enumerations[kNormal], 0);
    LaneAt(0).nStopSignal = 0;

    StopAt(kNormal, 3, 0);
    EXPECT_EQ(GetLaneComPort(0, &port, true), 10002);
    EXPECT_EQ(m_eboot.enumerations[kNormal], 4);  // the pass after the stop does not enumerate
    LaneAt(0).nStopSignal = 0;

    // Waiting for a known port: the stop reads as "opened" for the next stage.
    LaneAt(1).nComPort = 9;
    m_os.openTest = [](uint16_t, int call) {
        if (call == 2) LaneAt(1).nStopSignal = STOP_SIGNAL;
        return false;
    };
    EXPECT_EQ(WaitReferComPort(9, 1, true), 0);
    EXPECT_TRUE(m_prompt.Messages().empty());

    StopAt(kHighSpeed, 2, 3);
    EXPECT_EQ(GetHighSpeedDynamicComPort(&port, 3), 10002);
}

TEST_F(PortSearch, BadSlotIndexesAreRefused) {
    uint16_t port = 0;
    EXPECT_EQ(GetLaneComPort(-1, &port, true), 10002);
    EXPECT_EQ(GetLaneComPort(TheSlots().Size(), &port, true), 10002);
    EXPECT_EQ(SearchNewComPort(&port, TheSlots().Size(), true), 10002);
    EXPECT_EQ(GetHighSpeedDynamicComPort(&port, -3), 10002);
}

// --- high-speed port ------------------------------------------------------

TEST_F(PortSearch, HighSpeedPortIsTheNewOneAfterTheSwitch) {
    m_eboot.devices[kHighSpeed] = {Vcom(20)};
    // The new port is scheduled from inside the switch, so it cannot appear unless the search
    // starts one. Calls 0 and 1 list COM20 before it, 2 and 3 are unchanged and pause, and 4 shows
    // COM21.
    m_flash.onStartHighSpeedSwitch = [this] { At(kHighSpeed, 4, {Vcom(20), Vcom(21)}); };
    uint16_t port = 0;
    EXPECT_EQ(GetHighSpeedDynamicComPort(&port, 2), 0);
    EXPECT_EQ(port, 21);
    EXPECT_EQ(m_flash.highSpeedSwitches, 1);
    EXPECT_TRUE(m_eboot.Logged("GetHighSpeedDynamicComPort 1 has exist"));
    EXPECT_TRUE(m_eboot.Logged("20 has exist"));
    EXPECT_TRUE(m_eboot.Logged("find change"));
    EXPECT_TRUE(m_eboot.Logged("find new high speed com port Com 21"));
    EXPECT_EQ(m_clock.Sleeps(), 2);
}

TEST_F(PortSearch, HighSpeedPortThatNeverAppearsEndsWith10037) {
    m_eboot.devices[kHighSpeed] = {Vcom(20)};
    // The list changes at calls 2 and 3, and both are logged as a change. COM20 was known before
    // the switch, so its return is not the port sought and the search runs on to its limit.
    At(kHighSpeed, 2, {});  // the old one goes, no new one comes
    At(kHighSpeed, 3, {Vcom(20)});
    const int64_t start = m_clock.Now();
    uint16_t port = 0;
    EXPECT_EQ(GetHighSpeedDynamicComPort(&port, 0), 10037);
    // Now() counts in seconds where NowMs() counts in milliseconds, so the search gives up at the
    // first reading above 30.
    EXPECT_GT(m_clock.Now() - start, 30);
    EXPECT_LE(m_clock.Now() - start, 31);
    EXPECT_TRUE(m_eboot.Logged("Search hs usb port timeout!"));
    EXPECT_EQ(m_eboot.CountLogged("find change"), 2);
}

TEST_F(PortSearch, ArrivalPortLocationIsLookedUpByNumber) {
    m_eboot.devices[kNormal] = {Vcom(5), Vcom(6)};
    m_eboot.locationOf[Vcom(6)] = "1-1.4";
    std::string location, serial;
    EXPECT_TRUE(FindArrivalPortLocation(0, 6, &location, &serial));
    EXPECT_EQ(location, "1-1.4");
    // COM5 is present but has no location, which counts as a failure. The string still held 1-1.4
    // from the lookup before, so the check that follows shows that it is cleared.
    EXPECT_FALSE(FindArrivalPortLocation(0, 5, &location, &serial));  // source gives none
    EXPECT_EQ(location, "");
    EXPECT_FALSE(FindArrivalPortLocation(0, 7, &location, &serial));  // not present
}

// Another tool's handset, or another lane's, comes up at the same moment
// elsewhere: only the new port at the lane's own location is taken.
TEST_F(PortSearch, HighSpeedSearchByLocationTakesOnlyTheNewPortAtItsLocation) {
    m_eboot.devices[kHighSpeed] = {Vcom(20)};
    m_eboot.locationOf[Vcom(20)] = "1-1.4";  // left over from before: not new
    m_eboot.locationOf[Vcom(21)] = "1-2";    // foreign
    m_eboot.locationOf[Vcom(22)] = "1-1.4";  // ours
    m_eboot.locationOf[Vcom(23)] = "";       // a source without locations
    m_flash.onStartHighSpeedSwitch = [this] {
        At(kHighSpeed, 2, {Vcom(20), Vcom(21), Vcom(23)});
        At(kHighSpeed, 4, {Vcom(20), Vcom(21), Vcom(23), Vcom(22)});
    };
    uint16_t port = 0;
    EXPECT_EQ(GetHighSpeedPortAtLocation(&port, 2, "1-1.4"), 0);
    EXPECT_EQ(port, 22);
    EXPECT_EQ(m_flash.highSpeedSwitches, 1);
    EXPECT_TRUE(m_eboot.Logged("find change"));
    EXPECT_TRUE(m_eboot.Logged("find new high speed com port Com 22"));
    EXPECT_TRUE(m_eboot.Logged("high speed com port Com 22 is at USB location 1-1.4"));
}

// The search looks again as soon as the devices change, but a change that
// brings no new port of its own (another port going, one coming back, a
// foreign one) is no reason to stop: it takes the right port, later.
TEST_F(PortSearch, DeviceChangesWakeTheHighSpeedSearchWithoutEndingIt) {
    m_countChanges = true;
    struct Case {
        const char* name;
        bool byLocation;
    };
    for (const Case& c : {Case{"serialised", false}, Case{"by location", true}}) {
        SCOPED_TRACE(c.name);
        m_steps.clear();
        // Emptying the counts starts the call numbers at 0 again, so the steps of the second round
        // fire at the intended looks.
        m_eboot.enumerations.clear();
        m_clock.woken = 0;
        // The sleep count runs on through both rounds, unlike woken, so the pauses are taken as a
        // difference.
        const long sleepsBefore = m_clock.Sleeps();
        m_eboot.devices[kHighSpeed] = {Vcom(20)};
        m_eboot.locationOf[Vcom(20)] = "1-1.4";  // there before the switch
        m_eboot.locationOf[Vcom(21)] = "1-2";    // foreign
        m_eboot.locationOf[Vcom(22)] = "1-1.4";  // ours
        // The serialised search lists the ports twice before the switch, the
        // other once.
        const int first = c.byLocation ? 1 : 2;
        At(kHighSpeed, first + 1, {});
        // COM21 appears just in the search by location: the serialised search takes whatever port
        // is new and would end on it.
        At(kHighSpeed, first + 3,
           c.byLocation ? std::vector{Vcom(20), Vcom(21)} : std::vector{Vcom(20)});
        // For the serialised search first is 2: look 2 pauses, 3 sees a change, 4 pauses, 5 sees a
        // change, 6 pauses and 7 finds COM22. That makes three full pauses and two cut ones; by
        // location the same sequence begins at call 1.
        At(kHighSpeed, first + 5, {Vcom(20), Vcom(22)});
        uint16_t port = 0;
        EXPECT_EQ(c.byLocation ? GetHighSpeedPortAtLocation(&port, 2, "1-1.4")
                               : GetHighSpeedDynamicComPort(&port, 2),
                  0);
        EXPECT_EQ(port, 22);
        // Each change ended its pause at once; the looks between them waited
        // the whole poll.
        EXPECT_EQ(m_clock.woken, 2);
        EXPECT_EQ(m_clock.Sleeps() - sleepsBefore, 3);
    }
}

TEST_F(PortSearch, HighSpeedSearchByLocationTimesOutAndStops) {
    m_eboot.devices[kHighSpeed] = {Vcom(21)};
    m_eboot.locationOf[Vcom(21)] = "1-2";
    uint16_t port = 0;
    // The one port present was there before the switch and sits at another location, so the search
    // runs to its limit.
    EXPECT_EQ(GetHighSpeedPortAtLocation(&port, 0, "1-1.4"), 10037);
    EXPECT_TRUE(m_eboot.Logged("Search hs usb port timeout!"));
    // The counter equals the number of the next call, n. Call n is the list before the switch, n +
    // 1 the first look and n + 2 the second, during which slot 1 is stopped.
    StopAt(kHighSpeed, m_eboot.enumerations[kHighSpeed] + 2, 1);
    EXPECT_EQ(GetHighSpeedPortAtLocation(&port, 1, "1-1.4"), 10002);
    EXPECT_EQ(GetHighSpeedPortAtLocation(&port, 1, ""), 10002);
}

}  // namespace
}  // namespace pelmo
