// Lanes from the local package ("Update from FOTA" off) against virtual
// handsets with the real flash library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/lane/lane_figures.h"
#include "core/lane/slot_table.h"
#include "core/settings/settings.h"
#include "core/stages/identification.h"
#include "lane_world.h"

namespace pelmo::test {
namespace {

// Each virtual handset in a test gets an IMEI of its own, so a box or a record can be traced back
// to one handset.
constexpr const char* kImei1 = "351234567890121";
constexpr const char* kImei2 = "351234567890122";
constexpr const char* kImei3 = "351234567890123";
constexpr const char* kImei4 = "351234567890124";

// Copies length raw bytes out of a flash block. The default of 9 is an eight-character name and
// its closing zero byte. Nothing checks the range, so offset + length has to stay within the
// block.
std::string Field(const std::vector<uint8_t>& block, uint32_t offset, size_t length = 9) {
    return std::string(block.begin() + offset, block.begin() + offset + length);
}

// Reads exactly eight characters, so the literal must have at least eight. The added zero byte
// makes a comparison with Field also check that the name on the handset is terminated.
std::string Named(const char* eight) {
    return std::string(eight, 8) + std::string(1, '\0');
}

class LocalLaneTest : public LaneWorld {
  protected:
    void SetUp() override {
        LaneWorld::SetUp();
        // An ASSERT that fails in the base SetUp only leaves that function, so without this check
        // the package would be built in a half-made world.
        if (HasFatalFailure()) return;
        BuildLocalPackage();
    }

    // Every region of the reference's package holds its image on handset n.
    void ExpectRegionsHoldImages(int n, const std::string& cuRef) {
        // Needs the package of BuildLocalPackage. Only as many bytes as the image has are
        // compared; what follows it in the region is left open.
        for (const PackageImage& image : LocalImages(cuRef)) {
            std::vector<uint8_t> onHandset =
                FlashBytes(n, RegionBegin(image.region), image.bytes.size());
            // Comparing inside EXPECT_TRUE keeps a failure short: EXPECT_EQ would print both
            // images, up to 200000 bytes each.
            EXPECT_TRUE(std::string(onHandset.begin(), onHandset.end()) == image.bytes)
                << "slot " << n << " region " << image.region;
        }
    }
    // The address must equal infoBlock.address in LaneWorld::Profile. It lies above the ANDROID
    // image, which ends at 0x500000 + 200000 = 0x530D40, and below CUSTPACK at 0x2000000, so
    // writing an image does not overwrite it.
    std::vector<uint8_t> InfoBlock(int n) { return FlashBytes(n, 0x1500000, 4096); }
};

TEST_F(LocalLaneTest, GetVersionReportsCurrentAndAvailableVersions) {
    struct Case {
        std::string cuRef;
        std::string imei;
        std::string expected;  // what follows "[COMn] Current version is 0000000"
    };
    const std::vector<Case> cases = {
        {kRefA, kImei1, ", available version is 0011231."},
        {kRefB, kImei2, ", available version is 00220AB."},
        {"QX71EU0900001", kImei3, ", no available version."},
    };
    std::vector<int> slots;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < cases.size(); ++i) {
        ports.push_back(PlugFor(static_cast<int>(i), Profile(cases[i].cuRef, cases[i].imei)));
        slots.push_back(static_cast<int>(i));
    }
    StartLanes(slots, MODE_GET_VERSION);
    WaitLanes();
    std::vector<std::string> boxes = Boxes();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string box = "[COM" + std::to_string(ports[i]) + "] Current version is 0000000" +
                          c.expected + "\n\nHandset Info\n\nIMEI is " + c.imei +
                          "\nPTM is PT42\nCu ref is " + c.cuRef + "\nDate Code is ";
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), box), boxes.end()) << box;
        EXPECT_EQ(Result(static_cast<int>(i)), 0);
        EXPECT_EQ(LaneAt(i).strStatus.Get(), "Get version finished!");
        // Nothing was written.
        EXPECT_EQ(Field(InfoBlock(static_cast<int>(i)), kAndroidNameOffset), Named("YQ000A00"));
    }
    EXPECT_EQ(boxes.size(), cases.size());
}

TEST_F(LocalLaneTest, UpgradeWritesImagesNamesAndOneRecord) {
    uint16_t port = PlugFor(0, Profile(kRefA, kImei1));
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"[COM" + std::to_string(port) + "] Upgrade finished"});
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Upgrade finished!");
    ExpectRegionsHoldImages(0, kRefA);

    std::vector<uint8_t> block = InfoBlock(0);
    EXPECT_EQ(Field(block, kAndroidNameOffset), Named("YQ001A01"));
    EXPECT_EQ(Field(block, kCustpackNameOffset), Named("CU711231"));
    EXPECT_EQ(Field(block, kSecRoNameOffset), Named("XQ001X01"));
    EXPECT_EQ(Field(block, kLogoNameOffset), Named("LQ001L01"));
    EXPECT_EQ(Field(block, kCuRefOffset, 14), std::string(kRefA) + std::string(1, '\0'));

    std::vector<std::string> records = NckRecords();
    ASSERT_EQ(records.size(), 1u);
    for (const std::string& part :
         {std::string("CU_ref[ ") + kRefA + " ]", std::string("PTS[ 0011231 ]"),
          std::string("X_file_name[ XQ001X01.mbn ]"), std::string("IMEI[ ") + kImei1 + " ]",
          std::string("log_in_account[ tech ]")}) {
        EXPECT_NE(records[0].find(part), std::string::npos) << part << " in " << records[0];
    }
    EXPECT_TRUE(Handset(0).WaitGone(5000));
    EXPECT_EQ(Handset(0).State().endReason, "rebooted");
}

// Slots 0 to 2 hold handsets of kRefA and slot 3 one of kRefB, all upgraded in parallel.
TEST_F(LocalLaneTest, HandsetsOfOneReferenceShareOneLoadedSet) {
    const std::vector<std::pair<std::string, std::string>> handsets = {
        {kRefA, kImei1}, {kRefA, kImei2}, {kRefA, kImei3}, {kRefB, kImei4}};
    for (size_t i = 0; i < handsets.size(); ++i)
        PlugFor(static_cast<int>(i), Profile(handsets[i].first, handsets[i].second));
    StartLanes({0, 1, 2, 3}, MODE_UPGRADE);
    WaitLanes();
    for (int n = 0; n < 4; ++n) ASSERT_EQ(Result(n), 0) << ::testing::PrintToString(Boxes());

    // The set of kRefA is loaded once, and all three lanes use that handle;
    // the other reference loads its own entry into its own handle.
    EXPECT_EQ(CountLines("files are loaded into dl handle"), 2u);
    EXPECT_EQ(CountLines("Use DL handle 3"), 1u);
    // Which of the three lanes loads the set depends on thread timing, so every handle from 0 to 2
    // is tried and the highest count kept. If lane 1 loads, handle 1 is named three times and the
    // others not at all, which gives 3. The type is spelled out for std::max because int and
    // size_t differ.
    int sharing = 0;
    for (int loader = 0; loader < 3; ++loader)
        sharing = std::max<int>(sharing, CountLines("Use DL handle " + std::to_string(loader)));
    EXPECT_EQ(sharing, 3);

    for (int n = 0; n < 3; ++n) ExpectRegionsHoldImages(n, kRefA);
    ExpectRegionsHoldImages(3, kRefB);
    std::vector<uint8_t> block = InfoBlock(3);
    EXPECT_EQ(Field(block, kAndroidNameOffset), Named("YQ002A02"));
    // The set of kRefB has no CUSTPACK image, and the field then holds eight 0xFF bytes instead of
    // the profile's CU710000.
    EXPECT_EQ(Field(block, kCustpackNameOffset, 8), std::string(8, '\xFF'));
    EXPECT_EQ(NckRecords().size(), 4u);
    // The package has no manifest: it loads as it always did, with one warning.
    EXPECT_EQ(CountLines("has no SHA256SUMS"), 1u);
}

// Stop does not cut a download: the lane runs on to its normal end.
TEST_F(LocalLaneTest, StopDuringTheDownloadFinishesTheUpgrade) {
    sim::HandsetProfile profile = Profile(kRefA, kImei1);
    profile.linkRate = 200u << 10;  // the download lasts a few seconds
    uint16_t port = PlugFor(0, profile);
    StopWhenStatus(0, "at high speed com");
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    std::vector<std::string> statuses = StatusesOf(0);
    auto stopped = std::find(statuses.begin(), statuses.end(), "Ready");
    ASSERT_NE(stopped, statuses.end()) << ::testing::PrintToString(statuses);
    ASSERT_NE(stopped, statuses.begin());
    EXPECT_EQ(stopped[-1].rfind("at high speed com", 0), 0u) << stopped[-1];

    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"[COM" + std::to_string(port) + "] Upgrade finished"});
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Upgrade finished!");
    ExpectRegionsHoldImages(0, kRefA);
    EXPECT_EQ(Field(InfoBlock(0), kAndroidNameOffset), Named("YQ001A01"));
    std::vector<std::string> records = NckRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(std::string("IMEI[ ") + kImei1 + " ]"), std::string::npos)
        << records[0];
    EXPECT_TRUE(Handset(0).WaitGone(5000));
    EXPECT_EQ(Handset(0).State().endReason, "rebooted");
}

TEST_F(LocalLaneTest, UnpluggedMidDownloadFailsWithoutRecord) {
    sim::HandsetProfile profile = Profile(kRefA, kImei1);
    profile.faults.unplugAfterBytes = 150000;  // inside the ANDROID image
    uint16_t port = PlugFor(0, profile);
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    EXPECT_EQ(Result(0), 3);
    std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    const std::string prefix = "[COM" + std::to_string(port) + "] ";
    EXPECT_EQ(boxes[0].rfind(prefix, 0), 0u) << boxes[0];
    EXPECT_EQ(boxes[0].find("Upgrade finished"), std::string::npos);
    EXPECT_GT(boxes[0].size(), prefix.size());
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Ready");
    // The loaded set stays for the next handset of the reference.
    EXPECT_EQ(ThePool().State(0), PoolState::kLoaded);
    EXPECT_EQ(ThePool()[0].strCuRef.Get(), kRefA);
    EXPECT_TRUE(NckRecords().empty());
}

// A repair bench upgrades a handset with the set it already holds: the
// second upgrade keeps the blocks the handset holds and still verifies them.
TEST_F(LocalLaneTest, SecondUpgradeOfTheSameHandsetSendsLittle) {
    sim::HandsetProfile profile = Profile(kRefA, kImei1);
    profile.backingFile = m_root + "logs/kept.flash";
    uint64_t fromHost[2] = {};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_prompt.Clear();
        uint16_t port = PlugFor(0, profile);
        StartLanes({0}, MODE_UPGRADE);
        WaitLanes();
        ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
        EXPECT_EQ(Boxes(),
                  std::vector<std::string>{"[COM" + std::to_string(port) + "] Upgrade finished"});
        ExpectRegionsHoldImages(0, kRefA);
        EXPECT_TRUE(Handset(0).WaitGone(5000));
        fromHost[round] = Handset(0).BytesFromHost();
        // Skipped bytes count as written; the figures say what was sent.
        const LaneFigures figures = LaneFiguresOf(0);
        uint64_t setBytes = 0;
        for (const PackageImage& image : LocalImages(kRefA)) setBytes += image.bytes.size();
        EXPECT_EQ(figures.nBytesSent, setBytes);
        EXPECT_EQ(figures.nBytesOverLink, round == 0 ? setBytes : 0u);
    }
    EXPECT_LT(fromHost[1], fromHost[0] / 4);
    EXPECT_EQ(NckRecords().size(), 2u);
    EXPECT_EQ(CountLines(" bytes done, 0 sent, "), 1u);
}

TEST_F(LocalLaneTest, ReadBackMismatchFailsWith3021AndWritesNoRecord) {
    sim::HandsetProfile profile = Profile(kRefA, kImei1);
    // Byte 1000 of the region lies inside the 200000-byte image, so the fault hits data that the
    // lane wrote and reads back.
    profile.faults.stuckByteAddress = RegionBegin("ANDROID") + 1000;
    uint16_t port = PlugFor(0, profile);
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ExpectFailedWithoutRecord(0, port, 3021);
}

}  // namespace
}  // namespace pelmo::test
