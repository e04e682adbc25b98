// Lanes with "Update from FOTA" on: the FOTA server and the upgrade server of
// pelmo-sim-server on loopback, virtual handsets, the real client libraries.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/lane/slot_table.h"
#include "core/messages/status_message.h"
#include "core/settings/settings.h"
#include "core/stages/identification.h"
#include "lane_world.h"

namespace pelmo::test {
namespace {

using nlohmann::json;

constexpr const char* kImei1 = "356938035643801";
constexpr const char* kImei2 = "356938035643802";

class FotaLaneTest : public LaneWorld {
  protected:
    void SetUp() override {
        LaneWorld::SetUp();
        TheSettings().bUpdateFromFota = 1;
    }

    // A package of every image of the layout, its files written for the server.
    json Package(const std::string& cuRef, json faults = json(), size_t androidSize = 200000) {
        // A reference into the map, so the assignment below records the images for the later flash
        // check. A second call for the same reference replaces them.
        std::vector<PackageImage>& images = m_fotaImages[cuRef];
        // Each content is made from the reference plus a letter, so that an image of another
        // reference or another region does not pass for the right one.
        images = {{"U_uboot.bin", "UBOOT", ImageContent(cuRef + "U", 30000)},
                  {"B_boot.img", "BOOTIMG", ImageContent(cuRef + "B", 40000)},
                  {"X_secro.img", "SEC_RO", ImageContent(cuRef + "X", 2000)},
                  {"L_logo.bin", "LOGO", ImageContent(cuRef + "L", 10000)},
                  {"Y_android.img", "ANDROID", ImageContent(cuRef + "Y", androidSize)},
                  {"C_custpack.img", "CUSTPACK", ImageContent(cuRef + "C", 20000)}};
        // The scatter file is listed and served like the images but kept out of m_fotaImages, as
        // it has no region of its own to compare.
        json names = json::array({"K_scatter.txt"});
        WriteBytes(FotaPackageFolder(cuRef) + "/K_scatter.txt", ScatterText(true));
        for (const PackageImage& image : images) {
            WriteBytes(FotaPackageFolder(cuRef) + "/" + image.name, image.bytes);
            names.push_back(image.name);
        }
        json p = {{"cuRef", cuRef}, {"version", cuRef + "-FW2"}, {"files", names}};
        // The key is left out altogether when no faults are given; the default json() is null.
        if (!faults.is_null()) p["faults"] = faults;
        return p;
    }

    // Reads back as many bytes as each image holds; what follows it in the region is not checked.
    // A reference that never went through Package() makes at() throw.
    void ExpectRegionsHoldPackage(int n, const std::string& cuRef) {
        for (const PackageImage& image : m_fotaImages.at(cuRef)) {
            std::vector<uint8_t> bytes =
                FlashBytes(n, RegionBegin(image.region), image.bytes.size());
            // Compared inside EXPECT_TRUE so that a mismatch prints the slot and region, not
            // hundreds of kilobytes of image.
            EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == image.bytes)
                << "slot " << n << " region " << image.region;
        }
    }

    std::string Box(uint16_t port, int code) const {
        return "[COM" + std::to_string(port) + "] " + GetStatusMessage(code);
    }

    std::map<std::string, std::vector<PackageImage>> m_fotaImages;
};

TEST_F(FotaLaneTest, GetVersionShowsThePackageVersion) {
    StartServer(json::array({Package(kRefA)}));
    uint16_t port = PlugFor(0, Profile(kRefA, kImei1));
    StartLanes({0}, MODE_GET_VERSION);
    WaitLanes();
    EXPECT_EQ(Result(0), 0);
    ASSERT_EQ(Boxes().size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix check: the handset
    // details after the heading are left open.
    EXPECT_EQ(Boxes()[0].rfind("[COM" + std::to_string(port) +
                                   "] Current version is 0000000, available version is " + kRefA +
                                   "-FW2.\n\nHandset Info",
                               0),
              0u)
        << Boxes()[0];
}

TEST_F(FotaLaneTest, UpgradeWritesThePackageFiles) {
    StartServer(json::array({Package(kRefA)}));
    uint16_t port = PlugFor(0, Profile(kRefA, kImei1));
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Boxes(),
              std::vector<std::string>{"[COM" + std::to_string(port) + "] Upgrade finished"});
    ExpectRegionsHoldPackage(0, kRefA);
    std::vector<uint8_t> block = FlashBytes(0, 0x1500000, 4096);
    // The field keeps the first 8 characters of the file name and a closing zero: Y_android.img
    // becomes Y_androi. The zero is added as a counted string because a plain literal would stop
    // before it.
    EXPECT_EQ(
        std::string(block.begin() + kAndroidNameOffset, block.begin() + kAndroidNameOffset + 9),
        std::string("Y_androi") + std::string(1, '\0'));
    ASSERT_EQ(NckRecords().size(), 1u);
    EXPECT_NE(NckRecords()[0].find(std::string("PTS[ ") + kRefA + "-FW2 ]"), std::string::npos);
}

TEST_F(FotaLaneTest, TwoReferencesDownloadAtOnce) {
    StartServer(json::array({Package(kRefA, {{"bytesPerSecond", 1 << 20}}),
                             Package(kRefB, {{"bytesPerSecond", 1 << 20}})}));
    PlugFor(0, Profile(kRefA, kImei1));
    PlugFor(1, Profile(kRefB, kImei2));
    StartLanes({0, 1}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    ASSERT_EQ(Result(1), 0) << ::testing::PrintToString(Boxes());
    ExpectRegionsHoldPackage(0, kRefA);
    ExpectRegionsHoldPackage(1, kRefB);
}

// One lane loads the package and the others use its handle. Which lane gets there first is not
// fixed, so the test finds the loader from the statuses instead of expecting slot 0.
TEST_F(FotaLaneTest, LanesOfOneReferenceWaitForTheLoadingLane) {
    // A slow download keeps the loading lane busy while the others arrive.
    StartServer(json::array({Package(kRefA, {{"bytesPerSecond", 1 << 17}})}));
    // The slot number is the last digit, which gives each handset an IMEI of its own.
    for (int n = 0; n < 3; ++n) PlugFor(n, Profile(kRefA, "35693803564380" + std::to_string(n)));
    StartLanes({0, 1, 2}, MODE_UPGRADE);
    WaitLanes();
    for (int n = 0; n < 3; ++n) ASSERT_EQ(Result(n), 0) << ::testing::PrintToString(Boxes());
    std::vector<int> loaded;
    for (int n = 0; n < 3; ++n) {
        auto statuses = StatusesOf(n);
        // A lane that never showed the waiting text is the one that did the loading.
        if (std::find(statuses.begin(), statuses.end(), "Waiting for resources handle ready.") ==
            statuses.end())
            loaded.push_back(n);
    }
    ASSERT_EQ(loaded.size(), 1u);
    // Three lines for three lanes: the loading lane reports its own handle too. The next check
    // proves that the files were loaded just once.
    EXPECT_EQ(CountLines("Use DL handle " + std::to_string(loaded[0])), 3u);
    EXPECT_EQ(CountLines("files are loaded into dl handle"), 1u);
    for (int n = 0; n < 3; ++n) ExpectRegionsHoldPackage(n, kRefA);
}

TEST_F(FotaLaneTest, ImeiAuthorizationIsFetchedOncePerRun) {
    // "Change CU reference" to kRefB: the list of kRefB decides.
    StartServer(json::array({Package(kRefB)}));
    TheSettings().bChangeCuRef = 1;
    g_strNewCuRef.Set(kRefB);
    ServeImeiList(kRefB, std::string(kImei1) + "\r\n");
    PlugFor(0, Profile(kRefA, kImei1));
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    ExpectRegionsHoldPackage(0, kRefB);
    std::vector<uint8_t> block = FlashBytes(0, 0x1500000, 4096);
    EXPECT_EQ(std::string(block.begin() + kCuRefOffset, block.begin() + kCuRefOffset + 13), kRefB);

    // Gone from the server: the list of this run still answers, and the
    // second handset is not on it.
    ServeImeiList(kRefB, "");
    uint16_t port = PlugFor(1, Profile(kRefA, kImei2));
    StartLanes({1}, MODE_UPGRADE);
    WaitLanes();
    EXPECT_EQ(Result(1), 3);
    EXPECT_EQ(Boxes().back(), Box(port, 10006));
}

TEST_F(FotaLaneTest, RefusalsEndTheLaneWithTheirCode) {
    struct Case {
        std::string cuRef;  // of the handset
        bool changeCuRef;   // to kRefB, whose list the server does not have
        int code;
    };
    const std::vector<Case> cases = {{"QX71EU0900001", false, 21006}, {kRefA, true, 10014}};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].code);
        if (i == 0) StartServer(json::array({Package(kRefA)}));
        TheSettings().bChangeCuRef = cases[i].changeCuRef ? 1 : 0;
        g_strNewCuRef.Set(cases[i].changeCuRef ? kRefB : "");
        int n = static_cast<int>(i);
        uint16_t port = PlugFor(n, Profile(cases[i].cuRef, kImei1));
        StartLanes({n}, MODE_UPGRADE);
        WaitLanes();
        EXPECT_EQ(Result(n), 3);
        EXPECT_EQ(Boxes().back(), Box(port, cases[i].code));
        EXPECT_EQ(LaneAt(n).strStatus.Get(), "Ready");
    }
    EXPECT_TRUE(NckRecords().empty());
}

TEST_F(FotaLaneTest, StopDuringTheTransferShowsNoBox) {
    StartServer(json::array({Package(kRefA, {{"bytesPerSecond", 65536}}, 1 << 20)}));
    PlugFor(0, Profile(kRefA, kImei1));
    StopWhenStatus(0, "Download data from Fota server");
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    EXPECT_EQ(Result(0), 3);
    EXPECT_TRUE(Boxes().empty()) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(LaneAt(0).strStatus.Get(), "Ready");
    EXPECT_EQ(LaneAt(0).bBusy.load(), 0);
    std::vector<uint8_t> android = FlashBytes(0, RegionBegin("ANDROID"), 4096);
    EXPECT_TRUE(std::all_of(android.begin(), android.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(NckRecords().empty());
}

}  // namespace
}  // namespace pelmo::test
