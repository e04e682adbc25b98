// The whole road of an Upgrade lane through the stages that talk to the
// handset, against a virtual handset plugged after the search began, with
// the handset's flash read back at the end.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connect_bench.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_table.h"
#include "core/ports/com_port_search.h"
#include "core/stages/download_stage.h"
#include "core/stages/high_speed_switch.h"
#include "core/stages/identification.h"

namespace pelmo::integration {
namespace {

struct Region {
    const char* name;
    uint64_t begin;
    size_t size;  // 0: no image (formatted, never downloaded)
};

// Around the product's information block (0x1500000): images below it, the
// user data above it, so that the format covers the second block.
constexpr Region kRegions[] = {
    {"PRELOADER", 0x0, 70 * 1024 + 3}, {"MBR", 0x100000, 512},
    {"UBOOT", 0x200000, 300 * 1024},   {"ANDROID", 0x400000, 3 * 512 * 1024 + 777},
    {"USRDATA", 0x1600000, 0},
};

std::vector<uint8_t> ImageBytes(const std::string& name, size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 2166136261u;
    for (char c : name) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    for (uint8_t& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

class UpgradePath : public ConnectBench {
  protected:
    // Loads the regions into the lane's download handle, as the image-set
    // stage leaves it.
    void LoadDownloadHandle(FtlDownloadHandle dl) {
        std::string scatter;
        for (const Region& r : kRegions)
            scatter += std::string(r.name) + " 0x" + ToHex(r.begin) + "\n";
        std::string path = m_dir.Write("MT6589_Android_scatter.txt", scatter);
        ASSERT_EQ(m_flash->FTL_LoadScatter(dl, path.c_str(), "MT6589"), 0);
        for (uint32_t i = 0; i < std::size(kRegions); ++i) {
            if (kRegions[i].size == 0) continue;
            std::string file = m_dir.Write(std::string(kRegions[i].name) + ".img",
                                           ImageBytes(kRegions[i].name, kRegions[i].size));
            ASSERT_EQ(m_flash->FTL_SetRegionFile(dl, i, file.c_str()), 0);
            ASSERT_EQ(m_flash->FTL_EnableRegion(dl, i, 1), 0);
        }
        ASSERT_EQ(m_flash->FTL_FinalizeDownloadHandle(dl, 0), 0);
    }
    static std::string ToHex(uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(v));
        return text;
    }
};

TEST_F(UpgradePath, NewHandsetIsConnectedReadFormattedFlashedAndItsInfoBlockRewritten) {
    const int n = 0;
    Lane& slot = LaneAt(n);
    const ProductRecord& product = SlotProduct(n);
    const uint64_t infoAddr = product.nInfoBlockAddr;
    sim::HandsetProfile profile = Profile("upgrade");

    // The lane's start: records, information-block buffer, readback list.
    m_lane->n = n;
    m_lane->nMode = MODE_UPGRADE;
    slot.nInfoBlockLen = kInfoBlockLen;
    slot.pInfoBlock = new uint8_t[kInfoBlockLen];
    std::memset(slot.pInfoBlock, 0xFF, kInfoBlockLen);
    ASSERT_EQ(PrepareReadback(*m_lane), 0);

    // The handset is plugged while the "New" row waits for it.
    uint16_t port = 0;
    LaneRun search = RunOnLane([&port] { return GetLaneComPort(0, &port, true); });
    ASSERT_TRUE(WaitForInsertPrompt(n));
    sim::VirtualHandset* handset = Plug(profile);
    ASSERT_NE(handset, nullptr);
    ASSERT_EQ(search.get(), 0);
    EXPECT_EQ(port, handset->State().comNumber);
    EXPECT_EQ(LaneAt(n).nComPort.load(), port);
    EXPECT_EQ(TheSlots().nPortCount.load(), 1);
    EXPECT_EQ(m_eboot->LinesStartingWith("Find new usb com port"),
              std::vector<std::string>{"Find new usb com port : COM" + std::to_string(port)});

    ASSERT_EQ(ConnectLane(n, port), 0);
    EXPECT_NE(LaneAt(n).hConnection, nullptr);
    EXPECT_TRUE(m_eboot->LinesStartingWith("The ").empty());
    EXPECT_STREQ(m_lane->connectResult.strChipName, "MT6589");
    EXPECT_EQ(m_lane->connectResult.nEmmcUserSize, profile.emmc.userSize);
    EXPECT_EQ(slot.nStep.load(), 4);

    ASSERT_EQ(CheckBattery(*m_lane), 0);
    EXPECT_EQ(slot.bLowBattery.load(), 0);

    ASSERT_EQ(ReadHandset(*m_lane), 0);
    const std::vector<uint8_t> infoAsShipped = sim::BuildInfoBlock(profile);
    EXPECT_EQ(std::vector<uint8_t>(slot.pInfoBlock, slot.pInfoBlock + kInfoBlockLen),
              infoAsShipped);
    EXPECT_EQ(std::vector<uint8_t>(std::begin(m_lane->secondBlock), std::end(m_lane->secondBlock)),
              FlashBytes(*handset, infoAddr + kSecondBlockOffset, kSecondBlockLen));
    EXPECT_EQ(slot.strCuRef.Get(), profile.commercialReference);

    ASSERT_EQ(ReadIdentity(*m_lane), 0);
    EXPECT_EQ(m_lane->strImei, profile.imei);

    // What the image-set stage leaves: a loaded handle and the image names.
    LoadDownloadHandle(LaneAt(n).hDownload);
    m_lane->hDownload = LaneAt(n).hDownload;
    slot.strAndroid.Set(m_dir.File("AQX71V2B0.img"));
    slot.strCustpack.Set(m_dir.File("CQX71V2B0.img"));
    slot.strSecROName.Set(m_dir.File("XQX71V2B0.img"));
    slot.strLogo.Set(m_dir.File("LQX71V2B0.img"));

    // The format covers the user data from its region to the reserved end,
    // the second block included, and leaves the information block alone.
    ASSERT_EQ(FormatUserData(*m_lane), 0);
    EXPECT_EQ(FlashBytes(*handset, infoAddr + kSecondBlockOffset, kSecondBlockLen),
              std::vector<uint8_t>(kSecondBlockLen, 0));
    EXPECT_EQ(FlashBytes(*handset, infoAddr, kInfoBlockLen), infoAsShipped);

    ASSERT_EQ(SwitchToHighSpeedPort(*m_lane), 0);
    const sim::HandsetState highSpeed = handset->State();
    EXPECT_EQ(highSpeed.hardwareId, sim::kHardwareIdHighSpeed);
    EXPECT_EQ(LaneAt(n).nHsPort.load(), highSpeed.comNumber);

    ASSERT_EQ(RunDownload(*m_lane), 0);
    ASSERT_EQ(WriteInfoBlock(*m_lane), 0);
    const std::vector<uint8_t> infoAsWritten(slot.pInfoBlock, slot.pInfoBlock + kInfoBlockLen);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&infoAsWritten[kAndroidNameOffset])),
              "AQX71V2B");

    m_lane->rebootArg.nDelayMs = 500;
    EXPECT_EQ(m_flash->FTL_RebootTarget(LaneAt(n).hConnection, &m_lane->rebootArg), 0);
    EXPECT_EQ(m_flash->FTL_DisconnectTarget(&LaneAt(n).hConnection), 0);
    EXPECT_EQ(LaneAt(n).hConnection, nullptr);
    ASSERT_TRUE(handset->WaitGone(30000));
    EXPECT_EQ(handset->State().endReason, "rebooted");

    for (const Region& r : kRegions) {
        if (r.size == 0) continue;
        EXPECT_EQ(FlashBytes(*handset, r.begin, r.size), ImageBytes(r.name, r.size)) << r.name;
    }
    EXPECT_EQ(FlashBytes(*handset, infoAddr, kInfoBlockLen), infoAsWritten);
}

}  // namespace
}  // namespace pelmo::integration
