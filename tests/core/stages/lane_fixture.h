// A lane's world for one test: the built-in product, a scripted handset on
// COM5 for slot 0, an installation root in a temporary folder with a local
// package, and the platform doubles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/nck_record.h"
#include "core/formats/scrambled_file.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/settings/mac_address.h"
#include "core/settings/settings.h"
#include "core/stages/identification.h"
#include "core/stages/upgrade_thread.h"
#include "tests/core/stages/scripted_handset.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_os_services.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_prompt.h"
#include "tests/support/temp_folder.h"

namespace pelmo::test {

// Ports open at once; uploads and listings are recorded.
class LaneOsServices : public FakeOsServices {
  public:
    std::vector<std::string> listing;
    bool startWorks = true;
    std::vector<std::vector<std::string>> started;
    std::vector<std::string> programs;

    bool TestOpenComPort(uint16_t) override { return true; }
    bool StartProgram(const std::string& program, const std::vector<std::string>& args) override {
        programs.push_back(program);
        started.push_back(args);
        return startWorks;
    }
    std::vector<std::string> ListFolder(const std::string&, const std::string&) override {
        return listing;
    }
};

constexpr const char* kHandsetCuRef = "QX71EU0100001";
constexpr const char* kHandsetImei = "123456789012345";

// The default package: record of kHandsetCuRef, package PKG001 with a
// scatter, ANDROID, CUSTPACK, SEC_RO, LOGO, UBOOT and BOOTIMG image.
inline std::string PackageDb(const std::string& record, const std::vector<std::string>& files,
                             const std::string& count = "") {
    std::string db = "* CommercialDB\n* Start of Field Definition\n" + record + ";EU;fields\n";
    for (int i = 1; i < 10; ++i) db += "line" + std::to_string(i) + "\n";
    db += "PKG001;package\nPKG001\n";
    db += (count.empty() ? std::to_string(files.size()) : count) + "\n";
    for (const std::string& f : files) db += f + "\n";
    return db;
}

inline const std::vector<std::string> kDefaultFiles = {
    "PKG001.sca;scatter", "Y1A2B3C4.mbn;android", "C0019876.mbn;custpack", "X0015555.mbn;perso",
    "Logo0001.mbn;logo",  "uboot001.mbn;uboot",   "boot0001.mbn;boot"};

class LaneTest : public testing::Test {
  public:
    void SetUp() override {
        ResetSlotTableForTests();
        InstallProductTable();
        m_root = m_temp.Path() + "/";
        std::filesystem::create_directories(m_root + "tool");
        std::filesystem::create_directories(m_root + "bin/configuration");
        std::filesystem::create_directories(m_root + "bin/data");
        g_strToolRoot = m_root;
        TheSettings().strToolPath = m_root + "tool/pelmo";
        TheSettings().bUpdateFromFota = 0;
        TheSettings().bChangeCuRef = 0;
        TheSettings().bFormatFat = 1;
        TheSettings().strUserName.Set("tech");
        g_strNewCuRef.Clear();
        g_strMacAddress.Set("00-1A-2B-3C-4D-5E");
        g_strImeiAuthText.clear();
        g_bImeiAuthFetched = false;
        for (int i = 0; i < TheSlots().Size(); ++i) {
            LaneAt(i).hReadback =
                reinterpret_cast<FtlReadbackHandle>(static_cast<uintptr_t>(0x200 + i));
            LaneAt(i).hDownload =
                reinterpret_cast<FtlDownloadHandle>(static_cast<uintptr_t>(0x300 + i));
            LaneAt(i).hAuth = reinterpret_cast<FtlAuthHandle>(static_cast<uintptr_t>(0x400 + i));
        }
        LaneAt(0).nComPort = 5;
        TheSlots().nPortCount = 1;

        m_flash.AddRegion("PRELOADER_X", 0);
        m_flash.AddRegion("PRO_INFO", 0x80000);
        m_flash.AddRegion("UBOOT", 0x100000);
        m_flash.AddRegion("BOOTIMG", 0x200000);
        m_flash.AddRegion("SEC_RO", 0x300000);
        m_flash.AddRegion("LOGO", 0x400000);
        m_flash.AddRegion("ANDROID", 0x500000);
        m_flash.AddRegion("CUSTPACK", 0x10000000);
        m_flash.AddRegion("__NODL_USRDATA", 0x1C000000);
        m_flash.connectResult.nEmmcUserSize = 0x40000000;
        SetInfoText(kCuRefOffset, kHandsetCuRef);
        SetInfoText(kAndroidNameOffset, "Y1A2B3C4");
        SetInfoText(kCustpackNameOffset, "C0015678");

        WriteScrambled("bin/configuration/CommercialDB.cfg",
                       PackageDb(kHandsetCuRef, kDefaultFiles));
        WriteScrambled("bin/data/X0015555.mbn", "perso image");

        m_platform.flash = &m_flash;
        m_platform.eboot = &m_devices;
        m_platform.os = &m_os;
        m_platform.clock = &m_clock;
        m_platform.prompt = &m_prompt;
        m_guard.emplace(m_platform);
    }
    void TearDown() override {
        StopAllLanesAndJoin();
        ResetSlotTableForTests();
        g_ProductTable[0] = {};
        InstallProductTable();
    }

    // A field of the information block: the text, zero bytes up to 20.
    void SetInfoText(uint32_t offset, const std::string& text) {
        std::memset(m_flash.infoBlock.data() + offset, 0, 20);
        std::memcpy(m_flash.infoBlock.data() + offset, text.data(), text.size());
    }
    void WriteScrambled(const std::string& relPath, const std::string& text) {
        std::vector<uint8_t> out(ScrambleRecordBound(text.size()));
        uint64_t len = 0;
        ASSERT_EQ(ScrambleRecord(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                 out.data(), &len),
                  1);
        std::ofstream(m_root + relPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(len));
    }
    void WritePlain(const std::string& relPath, const std::string& text) {
        std::ofstream(m_root + relPath, std::ios::binary) << text;
    }
    // Runs the lane of slot n on this thread as the page would start it.
    int RunLane(int n, int32_t mode) {
        LaneAt(n).nMode = mode;
        LaneAt(n).bBusy = 1;
        LaneAt(n).nStopSignal = 0;
        return UpgradeThreadProc(n);
    }
    std::vector<std::string> NckFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(m_root + "output", ec))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempFolder m_temp;
    std::string m_root;
    ScriptedHandsetFlash m_flash;
    ScriptedDeviceList m_devices{&m_flash};
    LaneOsServices m_os;
    FakeClock m_clock{1700000000000LL};  // 2023-11-14 22:13:20 UTC
    ScriptedPrompt m_prompt;
    Platform m_platform;
    std::optional<PlatformGuard> m_guard;
};

}  // namespace pelmo::test
