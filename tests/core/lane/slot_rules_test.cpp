#include "core/lane/slot_rules.h"

#include <gtest/gtest.h>

#include "core/platform_api/platform.h"
#include "core/settings/ini_file.h"
#include "tests/support/fake_flash_library.h"
#include "tests/support/platform_guard.h"
#include "tests/support/pool_states.h"

namespace pelmo {
namespace {

class SlotRulesTest : public testing::Test {
  protected:
    void SetUp() override { ResetSlotTableForTests(); }
    void TearDown() override { ResetSlotTableForTests(); }
};

TEST(BaudRateTest, MapsIndexAndFallsBackTo921600) {
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 921600}, {1, 460800}, {2, 230400},  {3, 115200},   {4, 57600},         {5, 38400},
        {6, 19200},  {7, 921600}, {-1, 921600}, {100, 921600}, {INT32_MIN, 921600}};
    for (const auto& [index, bps] : cases) EXPECT_EQ(BaudRateOfIndex(index), bps) << index;
}

TEST_F(SlotRulesTest, InitSlotsGivesStartStateAndSettingsNumbers) {
    Lane& dirty = LaneAt(4);
    dirty.bBusy = 1;
    dirty.nHandleIndex = 3;
    dirty.strCuRef.Set("QX71EU0100001");
    dirty.strStatus.Set("Downloading");
    dirty.nProgress = 55;
    dirty.nStopSignal = STOP_SIGNAL;
    dirty.nMode = MODE_GET_VERSION;
    dirty.nStep = 2;
    dirty.bStepDirty = 0;
    dirty.bLowBattery = 1;
    dirty.pImageBuf = new uint8_t[16];
    dirty.nImageBufLen = 16;
    dirty.pInfoBlock = new uint8_t[kInfoBlockLen];
    dirty.nInfoBlockLen = kInfoBlockLen;
    LaneAt(4).nComPort = 12;
    LaneAt(4).nHsPort = 13;
    TheSlots().nPortCount = 5;
    TheSlots().nPortCountSeen = 5;

    InitSlots(IniDocument::Parse("[COM4]\nBaudRate=2\nProductModel=3\n[COM0]\nBaudRate=6\n"));

    EXPECT_EQ(LaneAt(0).nBaudIndex, 6);
    EXPECT_EQ(LaneAt(4).nBaudIndex, 2);
    EXPECT_EQ(LaneAt(4).nProductModel, 3);
    const Lane& s = LaneAt(4);
    EXPECT_EQ(s.bBusy, 0);
    EXPECT_EQ(s.nHandleIndex, -1);
    EXPECT_TRUE(s.strCuRef.Empty());
    EXPECT_EQ(s.strStatus.Get(), "Ready.");
    EXPECT_EQ(s.nProgress, 0);
    EXPECT_EQ(s.nStopSignal, 0);
    EXPECT_EQ(s.nMode, MODE_UPGRADE);
    EXPECT_EQ(s.nStep, 0);
    EXPECT_EQ(s.bStepDirty, 1);
    EXPECT_EQ(s.bLowBattery, 0);
    EXPECT_EQ(s.pImageBuf, nullptr);
    EXPECT_EQ(s.nImageBufLen, 0u);
    EXPECT_EQ(s.pInfoBlock, nullptr);
    EXPECT_EQ(LaneAt(4).nComPort, 0);
    EXPECT_EQ(LaneAt(4).nHsPort, 0);
    EXPECT_EQ(TheSlots().nPortCount, 0);
    EXPECT_EQ(TheSlots().nPortCountSeen, 0);
}

TEST_F(SlotRulesTest, InitPoolEmptiesEveryEntry) {
    for (int i = 0; i < TheSlots().Size(); ++i) {
        ThePool()[i].strCuRef.Set("QX71EU0100001");
        ThePool()[i].nDlHandle = i;
        test::PutPoolEntry(i, PoolState::kLoaded);
        ThePool()[i].strScatter.Set("scatter.txt");
        ThePool()[i].strAvailableVer.Set("V2");
        ThePool()[i].strDbRecord.Set("record");
        ThePool()[i].strFurther[4].Set("x");
        ThePool()[i].strTag.Set("tag");
    }
    InitPool();
    for (int i = 0; i < TheSlots().Size(); ++i) {
        const HandlePoolEntry& e = ThePool()[i];
        EXPECT_TRUE(e.strCuRef.Empty());
        EXPECT_EQ(e.nDlHandle, 0);
        EXPECT_EQ(e.State(), PoolState::kFree);
        EXPECT_TRUE(e.strScatter.Empty());
        EXPECT_TRUE(e.strAvailableVer.Empty());
        EXPECT_TRUE(e.strDbRecord.Empty());
        EXPECT_TRUE(e.strFurther[4].Empty());
        EXPECT_TRUE(e.strTag.Empty());
    }
}

constexpr PoolState kLoading = PoolState::kLoading;
constexpr PoolState kLoaded = PoolState::kLoaded;
constexpr PoolState kStale = PoolState::kStale;

struct StopCase {
    const char* name;
    int32_t handleIndex;  // the stopped slot's pool entry
    int32_t dlHandle;     // that entry's owner
    PoolState stateBefore;
    PoolState stateAfter;
};

class StopSlotTest : public SlotRulesTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopSlotTest, ReleasesOnlyAnEntryThisSlotIsLoading) {
    const StopCase& c = GetParam();
    const int s = 3;
    for (int i = 0; i < TheSlots().Size(); ++i) {
        ThePool()[i].nDlHandle = s;
        test::PutPoolEntry(i, c.stateBefore);
    }
    if (c.handleIndex >= 0 && c.handleIndex < TheSlots().Size())
        ThePool()[c.handleIndex].nDlHandle = c.dlHandle;
    Lane& slot = LaneAt(s);
    slot.bBusy = 1;
    slot.nHandleIndex = c.handleIndex;
    slot.nProgress = 40;
    slot.nStep = 2;
    slot.bStepDirty = 0;
    slot.strStatus.Set("Loading images");

    StopSlot(s);

    for (int i = 0; i < TheSlots().Size(); ++i) {
        EXPECT_EQ(ThePool().State(i), i == c.handleIndex ? c.stateAfter : c.stateBefore) << i;
    }
    EXPECT_EQ(slot.nProgress, 0);
    EXPECT_EQ(slot.strStatus.Get(), "Ready");
    EXPECT_EQ(slot.nStopSignal, STOP_SIGNAL);
    EXPECT_EQ(slot.bBusy, 0);
    EXPECT_EQ(slot.nStep, 0);
    EXPECT_EQ(slot.bStepDirty, 1);
    EXPECT_EQ(slot.nHandleIndex, c.handleIndex);
}

INSTANTIATE_TEST_SUITE_P(Stop, StopSlotTest,
                         testing::Values(StopCase{"LoadingByThisSlot", 5, 3, kLoading, kStale},
                                         StopCase{"LoadedStaysLoaded", 5, 3, kLoaded, kLoaded},
                                         StopCase{"LoadingByAnotherSlot", 5, 6, kLoading, kLoading},
                                         StopCase{"NoEntry", -1, 3, kLoading, kLoading},
                                         StopCase{"EntryOutsideThePool", 8, 3, kLoading, kLoading}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SlotRulesTest, StopOnIdleSlotAppliesTheSameRule) {
    StopSlot(0);
    EXPECT_EQ(LaneAt(0).nStopSignal, STOP_SIGNAL);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Ready");
    StopSlot(-1);  // out of range: ignored
    StopSlot(TheSlots().Size());
}

struct EndCase {
    bool success;
    int32_t lowBatteryAfter;
};

class EndLaneSlotTest : public SlotRulesTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EndLaneSlotTest, LeavesSlotIdle) {
    Lane& s = LaneAt(2);
    s.bBusy = 1;
    s.nProgress = 100;
    s.nStep = 2;
    s.bStepDirty = 0;
    s.bLowBattery = 1;
    s.strCuRef.Set("QX71EU0100001");

    EXPECT_TRUE(EndLaneSlot(2, GetParam().success, "Upgrade finished!"));

    EXPECT_EQ(s.bBusy, 0);
    EXPECT_EQ(s.nProgress, 0);
    EXPECT_EQ(s.nStep, 0);
    EXPECT_EQ(s.bStepDirty, 1);
    EXPECT_EQ(s.strStatus.Get(), "Upgrade finished!");
    EXPECT_EQ(s.bLowBattery, GetParam().lowBatteryAfter);
    EXPECT_EQ(s.strCuRef.Get(), "QX71EU0100001");  // the row keeps what the lane read
}

INSTANTIATE_TEST_SUITE_P(End, EndLaneSlotTest,
                         testing::Values(EndCase{true, 0}, EndCase{false, 1}));

TEST_F(SlotRulesTest, FreeSlotsAtExitDestroysHandlesAndFreesBuffers) {
    test::FakeFlashLibrary flash;
    Platform platform;
    platform.flash = &flash;
    test::PlatformGuard guard(platform);
    // Handle values are opaque to the table; the fake never dereferences them.
    auto* h1 = reinterpret_cast<FtlDownloadHandle>(0x1000);
    auto* h5 = reinterpret_cast<FtlDownloadHandle>(0x5000);
    LaneAt(1).hDownload = h1;
    LaneAt(5).hDownload = h5;
    LaneAt(1).pImageBuf = new uint8_t[32];
    LaneAt(1).nImageBufLen = 32;
    LaneAt(6).pInfoBlock = new uint8_t[kInfoBlockLen];

    FreeSlotsAtExit();

    EXPECT_EQ(flash.Destroyed(), (std::vector<FtlDownloadHandle>{h1, h5}));
    for (int i = 0; i < TheSlots().Size(); ++i) {
        EXPECT_EQ(LaneAt(i).hDownload, nullptr) << i;
        EXPECT_EQ(LaneAt(i).pImageBuf, nullptr) << i;
        EXPECT_EQ(LaneAt(i).nImageBufLen, 0u) << i;
        EXPECT_EQ(LaneAt(i).pInfoBlock, nullptr) << i;
    }
}

TEST_F(SlotRulesTest, ResetRestoresTheStartState) {
    ThePool().SetFirstUseAhead(false);
    g_bHsSearchBusy = true;
    g_bFreezeElapsed = true;
    g_hDA = reinterpret_cast<FtlDaHandle>(0x10);
    test::PutPoolEntry(2, PoolState::kLoaded);
    LaneAt(7).nBaudIndex = 4;
    LaneAt(7).pImageBuf = new uint8_t[8];

    ResetSlotTableForTests();

    EXPECT_TRUE(ThePool().FirstUseAhead());
    EXPECT_FALSE(g_bHsSearchBusy);
    EXPECT_FALSE(g_bFreezeElapsed);
    EXPECT_EQ(g_hDA, nullptr);
    EXPECT_EQ(ThePool().State(2), PoolState::kFree);
    EXPECT_EQ(LaneAt(7).nBaudIndex, 0);
    EXPECT_EQ(LaneAt(7).pImageBuf, nullptr);
}

}  // namespace
}  // namespace pelmo
