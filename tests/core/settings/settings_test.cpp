#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/page/load_settings.h"
#include "core/settings/installation_settings.h"
#include "core/settings/mac_address.h"
#include "fake_eboot_library.h"
#include "fake_fota_client.h"
#include "tests/support/case_name.h"
#include "tests/support/fake_flash_library.h"
#include "tests/support/fake_os_services.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_prompt.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

struct PathCase {
    const char* exe;
    const char* settings;
    const char* root;
    const char* working;
    const char* download;
    const char* daFolder;
};

class DerivePathsTest : public testing::TestWithParam<PathCase> {};

TEST_P(DerivePathsTest, FollowsTheExecutablesLocation) {
    const PathCase& c = GetParam();
    DerivedPaths p = DerivePaths(c.exe);
    EXPECT_EQ(p.strToolPath, c.exe);
    EXPECT_EQ(p.strSettingsFile, c.settings);
    EXPECT_EQ(p.strToolRoot, c.root);
    EXPECT_EQ(p.strWorkingFolder, c.working);
    EXPECT_EQ(p.strDownloadFolder, c.download);
    EXPECT_EQ(p.strDaFile, std::string(c.daFolder) + "/QRN_AllInOne_DA.bin");
    EXPECT_EQ(p.strDa6589File, std::string(c.daFolder) + "/6589_MTK_AllInOne_DA.bin");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DerivePathsTest,
    testing::Values(PathCase{"/opt/svc/tool/pelmo", "/opt/svc/tool/pelmo.ini", "/opt/svc/",
                             "/opt/svc/bin/", "/opt/svc/bin//downloaded", "/opt/svc/tool"},
                    PathCase{"/opt/svc/tool/Flasher.exe", "/opt/svc/tool/Flasher.ini", "/opt/svc/",
                             "/opt/svc/bin/", "/opt/svc/bin//downloaded", "/opt/svc/tool"},
                    // Capitals: neither ".exe" nor "tool" is found.
                    PathCase{"/opt/svc/TOOL/PELMO.EXE", "/opt/svc/TOOL/PELMO.EXE.ini", "", "bin/",
                             "bin//downloaded", "/opt/svc/TOOL"},
                    PathCase{"/home/tech/pelmo", "/home/tech/pelmo.ini", "", "bin/",
                             "bin//downloaded", "/home/tech"},
                    // The first occurrence counts, wherever it is.
                    PathCase{"/srv/tools/a.exe.d/tool/pelmo", "/srv/tools/a.ini", "/srv/",
                             "/srv/bin/", "/srv/bin//downloaded", "/srv/tools"}),
    [](const testing::TestParamInfo<PathCase>& info) {
        return test::CaseName(info.index, info.param.exe);
    });

class LoadSettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        ResetSlotTableForTests();
        m_os.exePath = m_dir.Path() + "/tool/pelmo";
        std::filesystem::create_directories(m_dir.Path() + "/tool");
        m_platform.os = &m_os;
        m_platform.fota = &m_fota;
        m_platform.flash = &m_flash;
        m_platform.eboot = &m_eboot;
        m_guard.emplace(m_platform);
    }
    void TearDown() override { ResetSlotTableForTests(); }

    void WriteSettings(const std::string& text) { m_dir.Write("tool/pelmo.ini", text); }

    test::TempFolder m_dir;
    test::FakeOsServices m_os;
    test::FakeFotaClient m_fota;
    test::FakeFlashLibrary m_flash;
    test::FakeEbootLibrary m_eboot;
    Platform m_platform;
    std::optional<test::PlatformGuard> m_guard;
    FotaCallbacks m_callbacks;
};

TEST_F(LoadSettingsTest, MissingFileGivesEveryDefault) {
    TheSettings().bFormatFat = 0;  // an Options change of the last run is not kept
    TheSettings().bEmergencyDownload = 1;
    LaneAt(3).nComPort = 7;
    LaneAt(2).nHsPort = 9;
    TheSlots().nPortCount = 4;
    TheSlots().nPortCountSeen = 4;

    LoadSettings(m_callbacks);

    EXPECT_EQ(TheSettings().strToolPath, m_os.exePath);
    EXPECT_EQ(g_strSettingsFile, m_dir.Path() + "/tool/pelmo.ini");
    EXPECT_EQ(g_strToolRoot, m_dir.Path() + "/");
    EXPECT_EQ(g_strDaFile, m_dir.Path() + "/tool/QRN_AllInOne_DA.bin");
    EXPECT_EQ(g_bSpeedupBromBaudrate, 1);
    EXPECT_EQ(g_nBromStartCmdRetryCount, 1);
    EXPECT_EQ(g_bNfiSelectCS1, 0);
    EXPECT_EQ(TheSettings().bLiveUpdatesOn, 1);
    EXPECT_EQ(TheSettings().bDebugOn, 1);
    EXPECT_EQ(TheSettings().nServer, 1);
    EXPECT_EQ(TheSettings().strUserName.Get(), "");
    EXPECT_EQ(TheSettings().bFormatFat, 1);
    EXPECT_EQ(TheSettings().bEmergencyDownload, 0);
    EXPECT_EQ(TheSlots().nPortCount, 0);
    EXPECT_EQ(TheSlots().nPortCountSeen, 0);
    for (int i = 0; i < TheSlots().Size(); ++i) {
        EXPECT_EQ(LaneAt(i).nComPort, 0) << i;
        EXPECT_EQ(LaneAt(i).nHsPort, 0) << i;
        EXPECT_EQ(LaneAt(i).nBaudIndex, 0) << i;
        EXPECT_EQ(LaneAt(i).nProductModel, 0) << i;
        EXPECT_EQ(LaneAt(i).strStatus.Get(), "Ready.") << i;
    }
}

TEST_F(LoadSettingsTest, ReadsGeneralAndSlotSections) {
    WriteSettings(
        "[GENERAL]\nSpeedupBromBaudrate=0\nBromStartCmdRetryCount=3\nNfiSelectCS1=1\n"
        "LiveUpdatesOn=0\nDebugOn=0\nUserMode=5\nUserName=tech1\n"
        "[COM2]\nBaudRate=3\nProductModel=1\n[com7]\nbaudrate=9\n");

    LoadSettings(m_callbacks);

    EXPECT_EQ(g_bSpeedupBromBaudrate, 0);
    EXPECT_EQ(g_nBromStartCmdRetryCount, 3);
    EXPECT_EQ(g_bNfiSelectCS1, 1);
    EXPECT_EQ(TheSettings().bLiveUpdatesOn, 0);
    EXPECT_EQ(TheSettings().bDebugOn, 0);
    EXPECT_EQ(TheSettings().nServer, 5);
    EXPECT_EQ(TheSettings().strUserName.Get(), "tech1");
    EXPECT_EQ(LaneAt(2).nBaudIndex, 3);
    EXPECT_EQ(LaneAt(2).nProductModel, 1);  // kept unchecked; SlotProduct guards the table
    EXPECT_EQ(LaneAt(7).nBaudIndex, 9);
    EXPECT_EQ(LaneAt(1).nBaudIndex, 0);
}

// A bench of MaxHandsets lanes has that many rows, each with its section.
TEST_F(LoadSettingsTest, TheInstallationsMaxHandsetsGivesTheLanesAndTheirSections) {
    WriteSettings("[COM7]\nBaudRate=2\n[COM8]\nBaudRate=3\n[COM15]\nBaudRate=4\nProductModel=1\n");
    for (const int lanes : {8, 16, 32}) {
        SCOPED_TRACE(lanes);
        InstallationSettings install;
        install.nMaxHandsets = lanes;
        InstallInstallation(install);
        for (int i = 0; i < kMaxSlots; ++i) LaneAt(i).nBaudIndex = 6;

        LoadSettings(m_callbacks);

        EXPECT_EQ(TheSlots().Size(), lanes);
        EXPECT_EQ(TheSlots().end() - TheSlots().begin(), lanes);
        EXPECT_EQ(LaneAt(7).nBaudIndex, 2);
        EXPECT_EQ(LaneAt(8).nBaudIndex, lanes > 8 ? 3 : 6) << "beyond the bench: untouched";
        EXPECT_EQ(LaneAt(15).nBaudIndex, lanes > 15 ? 4 : 6);
        if (lanes > 15) {
            EXPECT_EQ(LaneAt(15).nProductModel, 1);
        }
        EXPECT_EQ(LaneAt(lanes - 1).strStatus.Get(), "Ready.");
        if (lanes > 16) {
            EXPECT_EQ(LaneAt(16).nBaudIndex, 0) << "a section it lacks";
        }
    }
    InstallInstallation(InstallationSettings{});
}

TEST_F(LoadSettingsTest, PreparesFoldersFotaAndAdapterAddress) {
    LoadSettings(m_callbacks);

    const std::string download = m_dir.Path() + "/bin//downloaded";
    EXPECT_EQ(g_strDownloadFolder, download);
    EXPECT_EQ(m_os.currentFolders, std::vector<std::string>{m_dir.Path() + "/bin/"});
    // Every prefix up to a "/" in turn, shortest first, then the folder.
    ASSERT_FALSE(m_os.created.empty());
    EXPECT_EQ(m_os.created.back(), download);
    for (size_t i = 0; i < m_os.created.size(); ++i) {
        EXPECT_EQ(download.compare(0, m_os.created[i].size(), m_os.created[i]), 0);
        if (i > 0) {
            EXPECT_LT(m_os.created[i - 1].size(), m_os.created[i].size());
        }
    }
    EXPECT_NE(std::find(m_os.created.begin(), m_os.created.end(), m_dir.Path() + "/bin"),
              m_os.created.end());

    EXPECT_EQ(m_fota.calls, (std::vector<std::string>{"FotaInitialize", "FotaStart"}));
    EXPECT_EQ(m_fota.callbacks, &m_callbacks);
    EXPECT_EQ(m_fota.words, 41);
    EXPECT_EQ(m_fota.a, 1);
    EXPECT_EQ(m_fota.b, 1);
    EXPECT_EQ(g_strMacAddress.Get(), "00-1A-2B-3C-4D-5E");
}

TEST_F(LoadSettingsTest, RunsWithoutFotaClient) {
    m_platform.fota = nullptr;
    test::PlatformGuard noFota(m_platform);
    LoadSettings(m_callbacks);
    EXPECT_TRUE(m_fota.calls.empty());
    EXPECT_EQ(g_strMacAddress.Get(), "00-1A-2B-3C-4D-5E");
}

TEST_F(LoadSettingsTest, SaveUserNameKeepsTheOtherKeys) {
    const std::string before =
        "; written by the installer\n[GENERAL]\nDebugOn = 0\nUserName=tech1\nUserMode=5\n\n"
        "[COM0]\nBaudRate=2\n";
    WriteSettings(before);
    LoadSettings(m_callbacks);
    TheSettings().strUserName.Set("tech2");

    EXPECT_TRUE(SaveUserName());

    EXPECT_EQ(m_dir.Read("tool/pelmo.ini"),
              "; written by the installer\n[GENERAL]\nDebugOn = 0\nUserName=tech2\nUserMode=5\n\n"
              "[COM0]\nBaudRate=2\n");
}

TEST_F(LoadSettingsTest, SaveUserNameCreatesMissingFile) {
    LoadSettings(m_callbacks);
    TheSettings().strUserName.Set("tech2");
    EXPECT_TRUE(SaveUserName());
    EXPECT_EQ(m_dir.Read("tool/pelmo.ini"), "[GENERAL]\nUserName=tech2\n");
}

TEST_F(LoadSettingsTest, SaveUserNameThatCannotBeWrittenSaysWhy) {
    LoadSettings(m_callbacks);
    // A folder where the settings file should be: the write-back fails.
    std::filesystem::create_directories(m_dir.Path() + "/tool/pelmo.ini");
    test::ScriptedPrompt prompt;
    Platform platform = m_platform;
    platform.prompt = &prompt;
    test::PlatformGuard guard(platform);
    TheSettings().strUserName.Set("tech2");
    EXPECT_FALSE(SaveUserName());
    const std::string text = "The user name could not be saved in " + m_dir.Path() +
                             "/tool/pelmo.ini: " + std::strerror(EISDIR);
    EXPECT_EQ(prompt.Messages(), std::vector<std::string>{text});
    EXPECT_NE(std::find(m_eboot.lines.begin(), m_eboot.lines.end(), text), m_eboot.lines.end());
}

struct DebugCase {
    int32_t debugOn;
    std::vector<std::string> flash;
    std::vector<std::string> eboot;
};

class ApplyDebugLoggingTest : public LoadSettingsTest,
                              public testing::WithParamInterface<DebugCase> {};

TEST_P(ApplyDebugLoggingTest, SwitchesBothLibraries) {
    TheSettings().bDebugOn = GetParam().debugOn;
    ApplyDebugLogging();
    EXPECT_EQ(m_flash.Calls(), GetParam().flash);
    EXPECT_EQ(m_eboot.calls, GetParam().eboot);
}

INSTANTIATE_TEST_SUITE_P(
    Debug, ApplyDebugLoggingTest,
    testing::Values(DebugCase{1, {"FTL_DebugLogOnA", "FTL_DebugLogOnB"}, {"EbootLogOn"}},
                    DebugCase{2, {"FTL_DebugLogOnA", "FTL_DebugLogOnB"}, {"EbootLogOn"}},
                    DebugCase{0, {"FTL_DebugLogOff"}, {"EbootLogOff"}}),
    [](const testing::TestParamInfo<DebugCase>& info) {
        return "DebugOn" + std::to_string(info.param.debugOn);
    });

}  // namespace
}  // namespace pelmo
