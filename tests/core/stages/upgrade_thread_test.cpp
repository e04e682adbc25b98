#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/lane/lane_context.h"
#include "core/lane/lane_figures.h"
#include "core/lane/product_constants.h"
#include "core/messages/status_message.h"
#include "core/network/fota_routines.h"
#include "core/stages/download_stage.h"
#include "tests/core/stages/lane_fixture.h"
#include "tests/support/pool_states.h"

namespace pelmo {
namespace {

using test::kDefaultFiles;
using test::kHandsetCuRef;
using test::kHandsetImei;
using test::LaneTest;
using test::PackageDb;

std::string InfoField(const std::vector<uint8_t>& block, uint32_t offset, size_t len) {
    return std::string(reinterpret_cast<const char*>(block.data() + offset), len);
}

TEST_F(LaneTest, UpgradeFlashesWritesTheBlockAndTheRecordAndReboots) {
    ASSERT_EQ(RunLane(0, MODE_UPGRADE), 0);

    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Upgrade finished!");
    EXPECT_EQ(LaneFiguresOf(0).eOutcome, LaneOutcome::kDone);
    EXPECT_EQ(LaneResultText(LaneFiguresOf(0)).rfind("Done 00:0", 0), 0u)
        << LaneResultText(LaneFiguresOf(0));
    ASSERT_EQ(m_prompt.Messages(), std::vector<std::string>{"[COM5] Upgrade finished"});
    EXPECT_EQ(m_prompt.Icons()[0], PromptIcon::Information);
    EXPECT_EQ(LaneAt(0).bBusy, 0);
    EXPECT_EQ(m_flash.Reboots(), std::vector<uint32_t>{500});
    EXPECT_EQ(m_flash.Downloads(), std::vector<FtlDownloadHandle>{LaneAt(0).hDownload});
    EXPECT_EQ(ThePool().State(0), PoolState::kLoaded);

    // The connect record carries the process-wide value and the lane's arguments.
    ConnectArg c = m_flash.LastConnect();
    ASSERT_NE(c.pEmiMask, nullptr);
    EXPECT_EQ(*c.pEmiMask, 2047u);
    EXPECT_NE(c.pContext, nullptr);
    EXPECT_EQ(m_flash.LastSlaCustomer(), static_cast<uint32_t>(kCustomerCode + 0x10000));
    EXPECT_EQ(c.hDA, g_hDA6589);
    EXPECT_EQ(c.nDaBaudIndex, 80u);

    // The local SEC_RO reaches the library through this lane's handle.
    bool secRoBound = false;
    for (const auto& b : m_flash.Bound()) {
        if (b.region == "SEC_RO") {
            EXPECT_EQ(b.file, kSecRoPlaceholderUrl);
            EXPECT_EQ(b.dl, LaneAt(0).hDownload);
            secRoBound = true;
        }
    }
    EXPECT_TRUE(secRoBound);
    ASSERT_EQ(LaneAt(0).nImageBufLen, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(LaneAt(0).pImageBuf), 11), "perso image");

    const auto writes = m_flash.Writes();
    ASSERT_EQ(writes.size(), 1u);
    const auto& write = writes[0];
    EXPECT_EQ(write.address, m_flash.infoAddr);
    EXPECT_EQ(InfoField(write.bytes, kAndroidNameOffset, 9), std::string("Y1A2B3C4\0", 9));
    EXPECT_EQ(InfoField(write.bytes, kCustpackNameOffset, 9), std::string("C0019876\0", 9));
    EXPECT_EQ(InfoField(write.bytes, kSecRoNameOffset, 9), std::string("X0015555\0", 9));
    EXPECT_EQ(InfoField(write.bytes, kLogoNameOffset, 9), std::string("Logo0001\0", 9));

    // The format covers the user-data region up to the reserved end.
    const auto formats = m_flash.Formats();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].nBeginAddr, 0x1C000000u);
    EXPECT_EQ(formats[0].nLength, 0x40000000u - 0x1C000000u - 0x4000000u);

    auto files = NckFiles();
    ASSERT_EQ(files, std::vector<std::string>{"00-1A-2B-3C-4D-5E_tech_2023-11-15.nck"});
    NckContent nck = ReadNckFile(m_root + "output/" + files[0]);
    ASSERT_EQ(nck.nStatus, NckStatus::kOk);
    ASSERT_EQ(nck.records.size(), 1u);
    // The lane's pauses moved the clock on by whole seconds.
    const std::string head = "CU_ref[ QX71EU0100001 ]\tDate_Time[ 2023-11-14 22:13:";
    const std::string tail =
        " ]\tPTS[ 0019876 ]\tX_file_name[ X0015555.mbn ]\tIMEI[ 123456789012345 ]\t"
        "log_in_account[ tech ]\r\n";
    ASSERT_EQ(nck.records[0].size(), head.size() + 2 + tail.size());
    EXPECT_EQ(nck.records[0].substr(0, head.size()), head);
    EXPECT_EQ(nck.records[0].substr(head.size() + 2), tail);
}

TEST_F(LaneTest, UpgradeWithoutCustpackFillsItsNameField) {
    WriteScrambled("bin/configuration/CommercialDB.cfg",
                   PackageDb(kHandsetCuRef, {"PKG001.sca", "Y1A2B3C4.mbn", "X0015555.mbn",
                                             "Logo0001.mbn", "uboot001.mbn", "boot0001.mbn"}));
    m_flash.regions.erase(m_flash.regions.begin() + 7);  // no CUSTPACK region either
    ASSERT_EQ(RunLane(0, MODE_UPGRADE), 0);
    const auto bytes = m_flash.Writes().at(0).bytes;
    EXPECT_EQ(InfoField(bytes, kCustpackNameOffset, 8), std::string(8, '\xFF'));
    EXPECT_EQ(LaneAt(0).strAvailableVer.Get(), "0015555");  // the X file gives the version
}

TEST_F(LaneTest, GetVersionReportsBothVersionsAndTheHandsetInfo) {
    m_flash.infoBlock[kPtmOffset] = 'P';
    std::memcpy(m_flash.infoBlock.data() + kPtmOffset, "PT01", 4);
    m_flash.infoBlock[kDateCodeOffset] = 'A';
    m_flash.infoBlock[kDateCodeOffset + 1] = 'G';
    m_flash.infoBlock[kDateCodeOffset + 2] = 'M';
    ASSERT_EQ(RunLane(0, MODE_GET_VERSION), 0);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Get version finished!");
    ASSERT_EQ(m_prompt.Messages().size(), 1u);
    EXPECT_EQ(m_prompt.Messages()[0],
              "[COM5] Current version is A2B5678, available version is 0019876.\n\nHandset "
              "Info\n\nIMEI is 123456789012345\nPTM is PT01\nCu ref is QX71EU0100001\nDate Code "
              "is 20030310");
    EXPECT_TRUE(m_flash.Downloads().empty());
    EXPECT_TRUE(m_flash.Writes().empty());
}

// The chip id only goes into the history for Get Version: a handset that
// does not give it still gets its versions (an upgrade needs it, see
// ChipIdUnreadable).
TEST_F(LaneTest, GetVersionGoesOnWhenTheChipIdCannotBeRead) {
    g_ProductTable[0].bExtendedInfo = 0;
    m_flash.Fail("FTL_ReadChipId", 3022);
    ASSERT_EQ(RunLane(0, MODE_GET_VERSION), 0);
    EXPECT_EQ(m_prompt.Messages(),
              std::vector<std::string>{
                  "[COM5] Current version is A2B5678, available version is 0019876."});
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Get version finished!");
}

TEST_F(LaneTest, GetVersionWithoutPackageForTheReferenceSaysNoAvailableVersion) {
    g_ProductTable[0].bExtendedInfo = 0;
    WriteScrambled("bin/configuration/CommercialDB.cfg", PackageDb("QX71EU0999999", kDefaultFiles));
    ASSERT_EQ(RunLane(0, MODE_GET_VERSION), 0);
    EXPECT_EQ(m_prompt.Messages(),
              std::vector<std::string>{"[COM5] Current version is A2B5678, no available version."});
}

// One failing lane: its code, its report (empty: no box) and what it must
// not leave behind.
struct FailureCase {
    const char* name;
    std::function<void(LaneTest&, test::ScriptedHandsetFlash&)> setUp;
    int code;            // the status whose message the box shows; 0: no box
    const char* report;  // when not the plain "[COM5] %s" form
};

class LaneFailureTest : public LaneTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LaneFailureTest, EndsWithReadyAndNoSuccessAnywhere) {
    const FailureCase& c = GetParam();
    c.setUp(*this, m_flash);
    EXPECT_EQ(RunLane(0, MODE_UPGRADE), 3);
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Ready");
    EXPECT_EQ(LaneAt(0).bBusy, 0);
    std::vector<std::string> boxes = m_prompt.Messages();
    if (c.code == 0) {
        EXPECT_TRUE(boxes.empty());
    } else {
        std::string report = c.report != nullptr ? std::string(c.report) + GetStatusMessage(c.code)
                                                 : "[COM5] " + GetStatusMessage(c.code);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back(), report);
        EXPECT_EQ(m_prompt.Icons().back(), PromptIcon::Error) << "a failure box shows its icon";
    }
    // The row keeps the failure: its code, and the box's text without the port.
    const LaneFigures figures = LaneFiguresOf(0);
    EXPECT_EQ(figures.eOutcome, LaneOutcome::kFailed);
    EXPECT_EQ(figures.ePhase, LanePhase::kOther);
    EXPECT_NE(figures.nCode, 0);
    if (c.code != 0) {
        EXPECT_EQ(figures.nCode, c.code);
        EXPECT_EQ("[COM5] " + figures.strMessage, boxes.back());
    }
    EXPECT_TRUE(NckFiles().empty());
    EXPECT_TRUE(m_flash.Reboots().empty());
    EXPECT_NE(ThePool().State(0), PoolState::kLoading);
}

void ChangeTo(const char* cuRef) {
    TheSettings().bChangeCuRef = 1;
    g_strNewCuRef.Set(cuRef);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, LaneFailureTest,
    testing::Values(
        FailureCase{"ModelMismatch",
                    [](LaneTest& t, auto&) { t.SetInfoText(kCuRefOffset, "QX72EU0100001"); }, 10002,
                    "[COM5] Target mode =QX72,"},
        FailureCase{"EmptyCuRef", [](LaneTest& t, auto&) { t.SetInfoText(kCuRefOffset, ""); },
                    10003, nullptr},
        FailureCase{
            "ErasedCuRef",
            [](LaneTest& t, auto&) { t.SetInfoText(kCuRefOffset, std::string(13, '\xFF')); }, 10003,
            nullptr},
        // Bytes of the handset are shown escaped, never raw.
        FailureCase{"UnprintableCuRef",
                    [](LaneTest& t, auto&) {
                        t.SetInfoText(kCuRefOffset,
                                      "Q\x01\xFE"
                                      "1EU0100001");
                    },
                    10002, "[COM5] Target mode =Q\\x01\\xFE1,"},
        FailureCase{"EmptyImei", [](LaneTest&, auto& f) { f.identity[0] = 0xFF; }, 10005, nullptr},
        FailureCase{"NewCuRefOfOtherModel", [](LaneTest&, auto&) { ChangeTo("QX81EU0100001"); },
                    10034, nullptr},
        FailureCase{"NoLocalAuthFile", [](LaneTest&, auto&) { ChangeTo("QX71EU0100002"); }, 10004,
                    nullptr},
        FailureCase{"UnsafeNewCuRef",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/x.txt", kHandsetImei);
                        ChangeTo("QX71/../../x");
                    },
                    10004, nullptr},
        FailureCase{"ImeiNotAuthorised",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/configuration/QX71EU0100002.txt",
                                         "111111111111111\n222222222222222\n");
                        ChangeTo("QX71EU0100002");
                    },
                    10006, nullptr},
        FailureCase{"RootedAnsweredNo",
                    [](LaneTest&, auto& f) {
                        g_ProductTable[0].bRootCheck = 1;
                        std::memcpy(f.secondBlock.data() + 40, kRootingMarker, kRootingMarkerLen);
                    },
                    0, nullptr},
        FailureCase{"DbMissing",
                    [](LaneTest& t, auto&) {
                        std::filesystem::remove(t.m_root + "bin/configuration/CommercialDB.cfg");
                    },
                    10043, nullptr},
        FailureCase{
            "DbEmpty",
            [](LaneTest& t, auto&) { t.WriteScrambled("bin/configuration/CommercialDB.cfg", ""); },
            10043, nullptr},
        FailureCase{"PersoUndecodable",
                    [](LaneTest& t, auto&) { t.WritePlain("bin/data/X0015555.mbn", "plain"); },
                    10044, nullptr},
        FailureCase{"NoScatter",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/configuration/CommercialDB.cfg",
                                         test::PackageDb("QX71EU0100009", test::kDefaultFiles));
                    },
                    10011, nullptr},
        FailureCase{"NoScatterForNewCuRef",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/configuration/QX71EU0100002.txt", kHandsetImei);
                        ChangeTo("QX71EU0100002");
                    },
                    10033, nullptr},
        FailureCase{"FileCountZero",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/configuration/CommercialDB.cfg",
                                         test::PackageDb(kHandsetCuRef, test::kDefaultFiles, "0"));
                    },
                    10011, nullptr},
        FailureCase{"FileCount31",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/configuration/CommercialDB.cfg",
                                         test::PackageDb(kHandsetCuRef, test::kDefaultFiles, "31"));
                    },
                    10011, nullptr},
        FailureCase{"EmptyLineBeforeRecord",
                    [](LaneTest& t, auto&) {
                        t.WriteScrambled("bin/configuration/CommercialDB.cfg",
                                         "* Start of Field Definition\n\n" +
                                             test::PackageDb(kHandsetCuRef, test::kDefaultFiles));
                    },
                    10011, nullptr},
        FailureCase{"ScatterRefused", [](LaneTest&, auto& f) { f.Fail("FTL_LoadScatter", 3001); },
                    3001, nullptr},
        FailureCase{"ConnectFails", [](LaneTest&, auto& f) { f.Fail("FTL_ConnectTarget", 2004); },
                    2004, nullptr},
        FailureCase{"BatteryReadFails",
                    [](LaneTest&, auto& f) { f.Fail("FTL_GetBatteryVoltage", 2010); }, 2010,
                    nullptr},
        FailureCase{"HandsetGoneMidDownload",
                    [](LaneTest&, auto& f) { f.Fail("FTL_Download", 4032); }, 4032, nullptr},
        FailureCase{"SwitchPortBusy", [](LaneTest&, auto& f) { f.Fail("FTL_SwitchComPort", 1); },
                    1013, nullptr},
        FailureCase{"OtherChipOnTheHighSpeedPort",
                    [](LaneTest&, auto& f) { f.chipIdAfterSwitch[15] ^= 0xFF; }, 10047, nullptr},
        FailureCase{"ChipIdUnreadable", [](LaneTest&, auto& f) { f.Fail("FTL_ReadChipId", 3022); },
                    3022, nullptr},
        FailureCase{"BlockWriteFails", [](LaneTest&, auto& f) { f.Fail("FTL_WriteMemory", 4050); },
                    4050, nullptr}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(LaneTest, AnotherChipOnTheHighSpeedPortGetsNotOneByte) {
    m_flash.chipIdAfterSwitch[0] ^= 0xFF;
    EXPECT_EQ(RunLane(0, MODE_UPGRADE), 3);
    EXPECT_TRUE(m_flash.Downloads().empty());
    EXPECT_TRUE(m_flash.Writes().empty());
    EXPECT_TRUE(NckFiles().empty());
    EXPECT_EQ(LaneAt(0).nHsPort.load(), 0);
    EXPECT_EQ(m_prompt.Messages().back(), "[COM5] " + GetStatusMessage(10047));
}

// A clock that notes slot 0's text at every sleep and runs a hook first.
class WatchingClock : public test::FakeClock {
  public:
    std::vector<std::pair<int64_t, std::string>> seen;
    std::function<void()> onSleep;
    void SleepMs(int64_t ms) override {
        seen.emplace_back(ms, LaneAt(0).strStatus.Get());
        if (onSleep) onSleep();
        FakeClock::SleepMs(ms);
    }
};

// Another tool process holds the high-speed search lock for a few looks.
class LockedOsServices : public test::LaneOsServices {
  public:
    int busyLooks = 0;
    bool TryLockHsSearch(bool, int* token) override {
        *token = -1;
        return busyLooks-- <= 0;
    }
};

TEST_F(LaneTest, WaitForTheHighSpeedTurnStaysUntilTheSearchReplacesIt) {
    const char* kWait = "Wait to switch to high speed com port...";
    struct Case {
        const char* name;
        bool laneOfThisProcessSearching;
        int otherProcessLooks;
    };
    const Case cases[] = {{"nobody searching", false, 0},
                          {"another lane searching", true, 0},
                          {"another tool searching", false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchingClock clock;
        LockedOsServices os;
        os.busyLooks = c.otherProcessLooks;
        int waits = 0;
        g_bHsSearchBusy = c.laneOfThisProcessSearching;
        clock.onSleep = [&] {
            if (LaneAt(0).strStatus.Get() == kWait && ++waits == 3) {
                std::lock_guard<std::mutex> lock(g_lockHsPort);
                g_bHsSearchBusy = false;  // the other lane's search returned
            }
        };
        Platform platform = m_platform;
        platform.clock = &clock;
        platform.os = &os;
        test::PlatformGuard guard(platform);
        ASSERT_EQ(RunLane(0, MODE_UPGRADE), 0);
        EXPECT_FALSE(g_bHsSearchBusy);

        size_t waiting = 0, pause = clock.seen.size();
        for (size_t i = 0; i < clock.seen.size(); ++i) {
            if (clock.seen[i].second == kWait) waiting = i + 1;
            if (clock.seen[i].first == 500 && pause == clock.seen.size()) pause = i;
        }
        const bool waited = c.laneOfThisProcessSearching || c.otherProcessLooks > 0;
        EXPECT_EQ(waiting > 0, waited);
        ASSERT_LT(pause, clock.seen.size()) << "no 500 ms pause before the search";
        // Once the turn came the text stays through the pause before the
        // search (the earlier text is not put back), and only there.
        EXPECT_LE(waiting, pause + 1);
        EXPECT_EQ(clock.seen[pause].second == kWait, waited) << clock.seen[pause].second;
        if (waited && pause > 0) {
            EXPECT_EQ(clock.seen[pause - 1].second, kWait);
        }
        EXPECT_EQ(LaneAt(0).strStatus.Get(), "Upgrade finished!");
    }
}

TEST_F(LaneTest, ReadbackPreparationFailureShowsTwoBoxes) {
    m_flash.Fail("FTL_ClearReadbackList", 1001);
    EXPECT_EQ(RunLane(0, MODE_UPGRADE), 3);
    EXPECT_EQ(m_prompt.Messages(), (std::vector<std::string>{GetStatusMessage(1001),
                                                             "[COM5] " + GetStatusMessage(1001)}));
}

TEST_F(LaneTest, DownloadFailureKeepsTheLoadedEntryForTheNextHandset) {
    m_flash.Fail("FTL_Download", 4032);
    EXPECT_EQ(RunLane(0, MODE_UPGRADE), 3);
    EXPECT_EQ(ThePool().State(0), PoolState::kLoaded);
    EXPECT_EQ(ThePool()[0].strCuRef.Get(), kHandsetCuRef);
}

TEST_F(LaneTest, RootedHandsetAnsweredYesGetsTheSecondBlockWithoutMarker) {
    g_ProductTable[0].bRootCheck = 1;
    std::memcpy(m_flash.secondBlock.data(), kRootingMarker, kRootingMarkerLen);
    m_prompt.QueueAnswer(true);
    ASSERT_EQ(RunLane(0, MODE_UPGRADE), 0);
    const auto writes = m_flash.Writes();
    ASSERT_EQ(writes.size(), 2u);
    const auto& second = writes[1];
    EXPECT_EQ(second.address, m_flash.infoAddr + 0x200000);
    EXPECT_EQ(InfoField(second.bytes, 0, 15), std::string("aaaaaaaaaaaaaa\0", 15));
    std::string rest(second.bytes.begin() + 15, second.bytes.end());
    EXPECT_EQ(rest.find(kRootingMarker), std::string::npos);
    // Accepted once: the image check asks no second time.
    EXPECT_EQ(m_prompt.Questions().size(), 1u);
}

// The rows of the user-data format: product, layout and "Format fat" give
// the option, begin and length, or no format at all.
TEST_F(LaneTest, FormatRowsGiveOptionBeginAndLength) {
    constexpr uint64_t kFirst = 0x1C000000;
    constexpr uint64_t kLast = 0x1D000000;
    struct Row {
        const char* name;
        int32_t chipCode;
        int32_t storageKind;
        const char* platform;
        int32_t fatOptional;
        int32_t formatFat;
        std::vector<uint64_t> userData;  // begin addresses of the user-data regions
        bool formats;
        uint32_t option;
        uint64_t begin;
        uint64_t length;
    };
    // Connect result of the scripted handset: seven parts and the user area.
    ConnectResult connect;
    uint64_t end = 0x70000000;
    connect.nEmmcUserSize = end;
    for (uint32_t& part : connect.nEmmcPartSize) {
        part = 0x100000;
        end += part;
    }
    const uint64_t emmcLength = end - kLast - 0x4000000;
    const Row rows[] = {
        {"chip 2", 2, 2, "Test", 0, 1, {kFirst}, true, 1, kFirst, 0x035C0000},
        {"chip 2 takes the first",
         2,
         1,
         "Tindle",
         0,
         1,
         {kFirst, kLast},
         true,
         1,
         kFirst,
         0x1F5C0000 - kFirst},
        {"chip 2 without user data", 2, 2, "Test", 0, 1, {}, false, 0, 0, 0},
        {"NAND Quenlit takes the last",
         1,
         1,
         "Quenlit",
         0,
         1,
         {kFirst, kLast},
         true,
         1,
         kLast,
         0x1EB80000 - kLast},
        {"NAND QuenlitEdge",
         1,
         1,
         "QuenlitEdge",
         0,
         1,
         {kLast},
         true,
         1,
         kLast,
         0x1EB80000 - kLast},
        {"NAND Tindle", 1, 1, "Tindle", 0, 0, {kLast}, true, 1, kLast, 0x1EB80000 - kLast},
        {"NAND names are case-sensitive", 1, 1, "tindle", 0, 1, {kLast}, false, 0, 0, 0},
        {"NAND other platform", 1, 1, "Corvale", 0, 1, {kLast}, false, 0, 0, 0},
        {"NAND without user data", 1, 1, "Quenlit", 0, 1, {}, false, 0, 0, 0},
        {"eMMC takes the last", 1, 2, "Test", 0, 1, {kFirst, kLast}, true, 2, kLast, emmcLength},
        {"eMMC Format fat off, optional", 1, 2, "Test", 1, 0, {kLast}, false, 0, 0, 0},
        {"eMMC Format fat off, not optional",
         1,
         2,
         "Test",
         0,
         0,
         {kLast},
         true,
         2,
         kLast,
         emmcLength},
        {"eMMC user data at 0", 1, 2, "Test", 0, 1, {0}, false, 0, 0, 0},
    };
    const ProductRecord saved = g_ProductTable[0];
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProductRecord product = saved;
        product.nChipCode = r.chipCode;
        product.nStorageKind = r.storageKind;
        product.strPlatform = r.platform;
        product.bFatFormatOptional = r.fatOptional;
        TheSettings().bFormatFat = r.formatFat;
        m_flash.regions.clear();
        m_flash.AddRegion("ANDROID", 0x500000);
        const char* names[] = {"USRDATA", "__NODL_USERDATA"};
        for (size_t i = 0; i < r.userData.size(); ++i) m_flash.AddRegion(names[i], r.userData[i]);
        LaneContext lane;
        lane.n = 3;
        FormatArg arg;
        EXPECT_EQ(BuildFormatArg(product, LaneAt(0).hDownload, connect, lane, &arg), r.formats);
        if (!r.formats) continue;
        EXPECT_EQ(arg.nOption, r.option);
        EXPECT_EQ(arg.nBeginAddr, r.begin);
        EXPECT_EQ(arg.nLength, r.length);
        // Only the MT6573 row watches the format through the callbacks.
        EXPECT_EQ(arg.pfnFormatProgress != nullptr, r.chipCode == 2);
        EXPECT_EQ(arg.nPortIndex, r.chipCode == 2 ? 3u : 0u);
        EXPECT_EQ(arg.pContext, &lane);
    }
}

// The image check at its limits: UBOOT and BOOTIMG carry the marker at byte
// 256, ANDROID anywhere from byte 0 to byte 255. The handset's own second
// block is clean, so no earlier question answers for it.
TEST_F(LaneTest, ImageCheckAtTheLimitsOfTheMarker) {
    struct Case {
        const char* name;
        uint32_t uboot, bootimg, android;  // where each probe holds the marker
        bool passes;
    };
    const Case cases[] = {
        {"ANDROID at its last place", 256, 256, 255, true},
        {"ANDROID at its first place", 256, 256, 0, true},
        {"ANDROID one byte later", 256, 256, 256, false},
        {"UBOOT one byte later", 257, 256, 0, false},
        {"BOOTIMG one byte early", 256, 255, 0, false},
    };
    g_ProductTable[0].bRootCheck = 1;
    auto probe = [](uint32_t at) {
        std::vector<uint8_t> bytes(512, 0x20);
        std::memcpy(bytes.data() + at, kRootingMarker, kRootingMarkerLen);
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_prompt.Clear();
        m_flash.regionContent[0x100000] = probe(c.uboot);
        m_flash.regionContent[0x200000] = probe(c.bootimg);
        m_flash.regionContent[0x500000] = probe(c.android);
        if (!c.passes) m_prompt.QueueAnswer(false);
        EXPECT_EQ(RunLane(0, MODE_UPGRADE), c.passes ? 0 : 3);
        EXPECT_EQ(m_prompt.Questions().size(), c.passes ? 0u : 1u);
        // Refused: no box, nothing written.
        if (!c.passes) {
            EXPECT_TRUE(m_prompt.Messages().empty());
        }
    }
}

// The two built-in substitutions of the handset's reference: the lane goes
// on with the substitute and writes it back into the information block.
TEST_F(LaneTest, BuiltInSubstitutionsReplaceTheReference) {
    const struct {
        std::string handset;
        std::string used;
    } cases[] = {
        {std::string(kCuRefSubstFrom) + "1", std::string(kCuRefSubstTo) + "1"},
        {std::string(kCuRefPrefixFrom) + "EU0100001", std::string(kCuRefPrefixTo) + "EU0100001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handset);
        ASSERT_EQ(c.used, kHandsetCuRef);  // the reference the package serves
        m_prompt.Clear();
        SetInfoText(kCuRefOffset, c.handset);
        ASSERT_EQ(RunLane(0, MODE_UPGRADE), 0) << ::testing::PrintToString(m_prompt.Messages());
        EXPECT_EQ(LaneAt(0).strCuRef.Get(), c.used);
        const auto writes = m_flash.Writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(InfoField(writes.back().bytes, kCuRefOffset, c.used.size() + 1),
                  c.used + std::string(1, '\0'));
    }
}

TEST_F(LaneTest, StopWhileWaitingForThePortEndsWithoutBox) {
    LaneAt(0).nComPort = 0;  // the "New" row: waits for a handset that never comes
    ASSERT_TRUE(StartLane(0, MODE_UPGRADE, [](int n) { UpgradeThreadProc(n); }));
    while (m_clock.Sleeps() < 5) std::this_thread::yield();
    StopSlot(0);
    while (LaneWorkerAlive(0)) std::this_thread::yield();
    EXPECT_TRUE(m_prompt.Messages().empty());
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Ready");
}

// A clock whose long sleeps also take a millisecond of real time, and whose
// polls wait in real time for what they wait for, so a loader held by the
// test is not overtaken by the waiters' 3601 polls however busy the machine.
class PacedClock : public test::FakeClock {
  public:
    void SleepMs(int64_t ms) override {
        FakeClock::SleepMs(ms);
        if (ms >= 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void SleepMsUntil(int64_t ms, const std::function<bool()>& done) override {
        for (int i = 0; i < 10000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SleepMs(ms);
    }
};

TEST_F(LaneTest, ThreeLanesWithOneReferenceShareOneLoadedHandle) {
    PacedClock clock;
    m_platform.clock = &clock;
    test::PlatformGuard guard(m_platform);
    for (int i = 0; i < 3; ++i) LaneAt(i).nComPort = static_cast<uint16_t>(5 + i);
    TheSlots().nPortCount = 3;
    m_flash.HoldLoads();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(StartLane(i, MODE_UPGRADE, [](int n) { UpgradeThreadProc(n); }));
    }
    auto waiting = [](int s) {
        return LaneAt(s).strStatus.Get() == "Waiting for resources handle ready.";
    };
    int loader = -1;
    // Bounded, so that two lanes loading the set each on their own fail the
    // test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loader < 0 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 3; ++i) {
            int others = 0;
            for (int j = 0; j < 3; ++j) others += j != i && waiting(j);
            if (others == 2) loader = i;
        }
        std::this_thread::yield();
    }
    m_flash.Release();
    ASSERT_GE(loader, 0) << "no lane loaded while the two others waited";
    for (int i = 0; i < 3; ++i) {
        while (LaneWorkerAlive(i)) std::this_thread::yield();
    }
    EXPECT_EQ(m_flash.ScatterLoads(), std::vector<FtlDownloadHandle>{LaneAt(loader).hDownload});
    EXPECT_EQ(m_flash.Downloads(), std::vector<FtlDownloadHandle>(3, LaneAt(loader).hDownload));
    int useLines = 0;
    for (const std::string& line : m_devices.Lines()) {
        useLines += line == "Use DL handle " + std::to_string(loader);
    }
    EXPECT_EQ(useLines, 3);
    EXPECT_EQ(m_prompt.Messages().size(), 3u);
    for (const std::string& box : m_prompt.Messages()) {
        EXPECT_NE(box.find("Upgrade finished"), std::string::npos) << box;
    }
    // Every record is its own stream in the one daily file.
    auto files = NckFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadNckFile(m_root + "output/" + files[0]).records.size(), 3u);
}

TEST_F(LaneTest, WaitingForAnotherLanesLoadGivesUpAfterTheLastPoll) {
    ThePool().SetFirstUseAhead(false);
    ThePool()[0].strCuRef.Set(kHandsetCuRef);
    test::PutPoolEntry(0, PoolState::kLoading);
    ThePool()[0].nDlHandle = 3;
    EXPECT_EQ(RunLane(0, MODE_UPGRADE), 3);
    EXPECT_EQ(m_prompt.Messages().back(), "[COM5] " + GetStatusMessage(10045));
    EXPECT_EQ(ThePool().State(0), PoolState::kLoading);  // still the other lane's
    EXPECT_GE(m_clock.Sleeps(), 3601);
}

// Another lane finishes loading the shared set while this lane waits: the
// pause ends on that change instead of running to the next poll.
TEST_F(LaneTest, WaitingLaneGoesOnAsSoonAsTheSharedSetIsLoaded) {
    struct LoadingElsewhereClock : test::FakeClock {
        void SleepMsUntil(int64_t ms, const std::function<bool()>& done) override {
            if (LaneAt(0).strStatus.Get() != "Waiting for resources handle ready.") {
                FakeClock::SleepMsUntil(ms, done);
                return;
            }
            ++waitPauses;
            doneBefore = done();
            {
                test::PutPoolEntry(0, PoolState::kLoaded);  // lane 3 has loaded the set
            }
            doneAfter = done();
            if (!doneAfter) FakeClock::SleepMs(ms);
        }
        int waitPauses = 0;
        bool doneBefore = true;
        bool doneAfter = false;
    } clock;
    m_platform.clock = &clock;
    test::PlatformGuard guard(m_platform);
    ThePool().SetFirstUseAhead(false);
    ThePool()[0].strCuRef.Set(kHandsetCuRef);
    test::PutPoolEntry(0, PoolState::kLoading);
    ThePool()[0].nDlHandle = 3;

    ASSERT_EQ(RunLane(0, MODE_UPGRADE), 0);
    EXPECT_EQ(clock.waitPauses, 1);
    EXPECT_FALSE(clock.doneBefore);  // no early end while the set is loading
    EXPECT_TRUE(clock.doneAfter);
    EXPECT_EQ(m_flash.ScatterLoads(), std::vector<FtlDownloadHandle>{});
    EXPECT_EQ(m_flash.Downloads(), std::vector<FtlDownloadHandle>{LaneAt(3).hDownload});
}

}  // namespace
}  // namespace pelmo
