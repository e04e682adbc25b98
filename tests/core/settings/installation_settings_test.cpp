#include "core/settings/installation_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

TEST(InstallationSettingsTest, FileLiesBesideTheExecutable) {
    EXPECT_EQ(InstallationSettingsPath("/opt/svc/tool/pelmo"), "/opt/svc/tool/pelmo-install.ini");
    EXPECT_EQ(InstallationSettingsPath("pelmo"), "pelmo-install.ini");
}

TEST(InstallationSettingsTest, ReadsEveryKeyAndResolvesRelativePaths) {
    test::TempFolder dir;
    const std::string longName(300, 'k');
    dir.Write("pelmo-install.ini",
              "[install]\n"
              "LoginUrl1=https://127.0.0.1:8443/login\nLoginUrl2=https://127.0.0.1:8444/login\n"
              "UpgradeHost1=https://127.0.0.1:9443\nUpgradeHost2=https://127.0.0.1:9444\n"
              "FotaUrl=https://127.0.0.1:7443/fota\nLiveUpdateHost=https://127.0.0.1:6443\n"
              "CaFile=certs/ca.pem\nSlaKeyFile=/etc/pelmo/sla.key\nFotaKeyFolder=keys\n"
              "InstallerPublicKey=keys/installer.pub\nDeviceRegistry=/run/user/1000/pelmo\n"
              "LogFolder=../log\nFotaSessionFolder=sessions\nUploadOutbox=" +
                  longName + "\n");

    InstallationSettings s = LoadInstallationSettings(dir.File("pelmo-install.ini"));

    const std::string base = dir.Path() + "/";
    EXPECT_EQ(s.strFile, dir.File("pelmo-install.ini"));
    EXPECT_EQ(s.strLoginUrl[0], "https://127.0.0.1:8443/login");
    EXPECT_EQ(s.strLoginUrl[1], "https://127.0.0.1:8444/login");
    EXPECT_EQ(s.strUpgradeHost[0], "https://127.0.0.1:9443");
    EXPECT_EQ(s.strUpgradeHost[1], "https://127.0.0.1:9444");
    EXPECT_EQ(s.strFotaUrl, "https://127.0.0.1:7443/fota");
    EXPECT_EQ(s.strLiveUpdateHost, "https://127.0.0.1:6443");
    EXPECT_EQ(s.strCaFile, base + "certs/ca.pem");
    EXPECT_EQ(s.strSlaKeyFile, "/etc/pelmo/sla.key");
    EXPECT_EQ(s.strFotaKeyFolder, base + "keys");
    EXPECT_EQ(s.strInstallerPublicKey, base + "keys/installer.pub");
    EXPECT_EQ(s.strDeviceRegistry, "/run/user/1000/pelmo");
    EXPECT_EQ(s.strLogFolder, base + "../log");
    EXPECT_EQ(s.strFotaSessionFolder, base + "sessions");
    EXPECT_EQ(s.strUploadOutbox, base + longName);  // paths are never cut
}

TEST(InstallationSettingsTest, AValueWithANulByteIsRefusedByName) {
    struct Case {
        const char* key;
        std::string InstallationSettings::*field;
    };
    const Case cases[] = {
        {"StateFolder", &InstallationSettings::strStateFolder},
        {"CaFile", &InstallationSettings::strCaFile},
        {"FotaUrl", &InstallationSettings::strFotaUrl},
        {"HistoryDatabase", &InstallationSettings::strHistoryDatabase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        test::TempFolder dir;
        // Cut at the NUL byte the path would name another folder.
        dir.Write("pelmo-install.ini", std::string("[INSTALL]\nLogFolder=logs\n") + c.key +
                                           std::string("=/srv/bench\0/../../tmp/x\n", 25));
        InstallationSettings s = LoadInstallationSettings(dir.File("pelmo-install.ini"));
        EXPECT_EQ(s.strProblem, std::string(c.key) + " in " + dir.File("pelmo-install.ini") +
                                    " holds a NUL byte");
        EXPECT_EQ(s.*c.field, "");
        EXPECT_EQ(s.strLogFolder, dir.Path() + "/logs");
    }
    test::TempFolder dir;
    dir.Write("pelmo-install.ini", "[INSTALL]\nStateFolder=/srv/bench\n");
    EXPECT_EQ(LoadInstallationSettings(dir.File("pelmo-install.ini")).strProblem, "");
}

TEST(InstallationSettingsTest, MaxHandsetsIsADecimalCountUpTo32) {
    struct Case {
        const char* line;  // empty: no MaxHandsets line
        int lanes;
        bool refused;
    };
    const Case cases[] = {
        {"", 8, false},
        {"MaxHandsets=", 8, false},
        {"MaxHandsets=1", 1, false},
        {"MaxHandsets=16", 16, false},
        {"MaxHandsets = 32", 32, false},
        {"MaxHandsets=016", 16, false},
        {"MaxHandsets=0", 8, true},
        {"MaxHandsets=33", 8, true},
        {"MaxHandsets=-4", 8, true},
        {"MaxHandsets=16x", 8, true},
        {"MaxHandsets=0x10", 8, true},
        {"MaxHandsets=+16", 8, true},
        {"MaxHandsets=1 6", 8, true},
        {"MaxHandsets=99999999999999999999999", 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        test::TempFolder dir;
        dir.Write("pelmo-install.ini", std::string("[INSTALL]\n") + c.line + "\nLogFolder=logs\n");
        const InstallationSettings s = LoadInstallationSettings(dir.File("pelmo-install.ini"));
        EXPECT_EQ(s.nMaxHandsets, c.lanes);
        EXPECT_EQ(s.strLogFolder, dir.Path() + "/logs");
        if (!c.refused) {
            EXPECT_EQ(s.strProblem, "");
            continue;
        }
        const std::string value = std::string(c.line).substr(std::string(c.line).find('=') + 1);
        EXPECT_EQ(s.strProblem, "MaxHandsets in " + dir.File("pelmo-install.ini") + " is '" +
                                    value + "': it takes a decimal number from 1 to 32");
    }
}

TEST(InstallationSettingsTest, MissingFileLeavesEverythingEmpty) {
    InstallationSettings s = LoadInstallationSettings("/nonexistent/pelmo-install.ini");
    EXPECT_EQ(s.strFile, "/nonexistent/pelmo-install.ini");
    EXPECT_TRUE(s.strCaFile.empty());
    EXPECT_TRUE(s.strDeviceRegistry.empty());
    EXPECT_TRUE(s.strLoginUrl[0].empty());
    EXPECT_EQ(s.nMaxHandsets, 8);
}

TEST(InstallationSettingsTest, InstalledSettingsAreTheOnesInUse) {
    InstallationSettings s;
    s.strCaFile = "/x/ca.pem";
    InstallInstallation(s);
    EXPECT_EQ(TheInstallation().strCaFile, "/x/ca.pem");
    InstallInstallation(InstallationSettings{});
}

}  // namespace
}  // namespace pelmo
