// The checks of pelmo-cli doctor on folders of the test's own.
#include "cli/doctor_checks.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace {

using pelmo::cli::Finding;
using pelmo::test::TempFolder;

// A complete udev rule file, also the base for the variant below. Its first line skips the rest
// when a device is removed. The file name matters as well as the text: udev reads rules in name
// order, and the uaccess tag has effect only if it is set before systemd's rules numbered 73.
const std::string kGoodRule =
    "ACTION==\"remove\", GOTO=\"pelmo_end\"\n"
    "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"0e8d\", ATTRS{idProduct}==\"2000|0003|2001\", "
    "ENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"pelmo\", MODE=\"0660\", TAG+=\"uaccess\"\n"
    "LABEL=\"pelmo_end\"\n";

// Looks in both texts of a finding, so a test does not depend on which of them holds the words.
bool Says(const Finding& f, const std::string& text) {
    return (f.detail + " " + f.fix).find(text) != std::string::npos;
}

TEST(DoctorChecksTest, UdevRuleMustBeCompleteAndSortBefore73) {
    struct Case {
        const char* name;
        std::string file;  // empty: no rule of ours
        std::string text;
        bool modemManager;
        bool ok;
        const char* says;
    };
    std::string noIgnore = kGoodRule;
    // The erased assignment, with its comma and space, is exactly 30 characters long; the rest of
    // the rule stays intact, so the missing tag is the only difference from the good case.
    noIgnore.replace(noIgnore.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\", "), 30, "");
    const Case cases[] = {
        {"good", "70-pelmo.rules", kGoodRule, true, true, "ModemManager runs and ignores them"},
        {"after 73", "99-pelmo.rules", kGoodRule, false, false, "sorts after 73"},
        {"no ModemManager tag", "70-pelmo.rules", noIgnore, false, false, "id_mm_device_ignore"},
        {"none, ModemManager runs", "", "", true, false, "ModemManager runs"},
        {"none", "", "", false, false, "no rule for vendor 0E8D"},
        {"another vendor's only", "60-other.rules", "ATTRS{idVendor}==\"1234\"\n", false, false,
         "no rule"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that no rule file of an earlier case is seen by a later
        // one.
        TempFolder dir;
        if (!c.file.empty()) dir.Write(c.file, c.text);
        // The first folder does not exist. The good case still passes, so an absent rules folder
        // is passed over and the next one is searched.
        const Finding f =
            pelmo::cli::CheckUdevRule({dir.Path() + "/absent", dir.Path()}, c.modemManager);
        EXPECT_EQ(f.ok, c.ok) << pelmo::cli::FindingLine(f);
        EXPECT_TRUE(Says(f, c.says)) << pelmo::cli::FindingLine(f);
        // Advice is present exactly when the check failed.
        EXPECT_EQ(f.fix.empty(), f.ok);
    }
}

TEST(DoctorChecksTest, FindsModemManagerByItsProcessName) {
    TempFolder proc;
    std::filesystem::create_directories(proc.File("12"));
    // A process folder has a number for its name; this one has none and holds no comm file, and
    // the search has to get past it.
    std::filesystem::create_directories(proc.File("self"));
    proc.Write("12/comm", "bash\n");
    EXPECT_FALSE(pelmo::cli::ModemManagerRunning(proc.Path()));
    std::filesystem::create_directories(proc.File("345"));
    // The file ends with a newline, as the kernel writes it, so the comparison has to allow for
    // that.
    proc.Write("345/comm", "ModemManager\n");
    EXPECT_TRUE(pelmo::cli::ModemManagerRunning(proc.Path()));
}

TEST(DoctorChecksTest, NamesThePortsThatCannotBeOpened) {
    TempFolder dev;
    const std::string present = dev.Write("ttyACM0", "");
    // No ports at all counts as success.
    EXPECT_TRUE(pelmo::cli::CheckDeviceAccess({}).ok);
    EXPECT_TRUE(pelmo::cli::CheckDeviceAccess({{5, present}}).ok);
    // Each pair is a COM number and its device path. The second path was never created, so it
    // cannot be opened, and the finding must name COM7 with its path and leave out COM5, which
    // opens.
    const Finding f = pelmo::cli::CheckDeviceAccess({{5, present}, {7, dev.File("ttyACM1")}});
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(Says(f, "COM7 (" + dev.File("ttyACM1") + ")")) << f.detail;
    EXPECT_FALSE(Says(f, "COM5")) << f.detail;
    EXPECT_TRUE(Says(f, "pelmo group"));
}

TEST(DoctorChecksTest, KeyFilesAndTheirModes) {
    TempFolder dir;
    pelmo::InstallationSettings install;
    install.strSlaKeyFile = dir.Write("sla.key", "key");
    std::filesystem::create_directories(dir.File("fota"));
    install.strFotaKeyFolder = dir.File("fota");
    for (int i = 0; i < 10; ++i) {
        const std::string key = dir.Write("fota/key" + std::to_string(i) + ".der", "der");
        std::filesystem::permissions(key, std::filesystem::perms(0600));
    }
    install.strInstallerPublicKey = dir.Write("installer.pub", "pub");
    const std::string auth = dir.Write("QRN_6516.auth", "auth");

    std::filesystem::permissions(install.strSlaKeyFile, std::filesystem::perms(0644));
    std::vector<Finding> f = pelmo::cli::CheckKeyFiles(install, auth);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_FALSE(f[0].ok);
    EXPECT_TRUE(Says(f[0], "others have access (mode 0644)")) << f[0].detail;
    EXPECT_TRUE(Says(f[0], "chmod 600"));
    EXPECT_FALSE(f[1].ok) << "no keys.ini";
    EXPECT_TRUE(Says(f[1], "keys.ini is missing")) << f[1].detail;
    EXPECT_TRUE(f[2].ok);
    EXPECT_TRUE(f[3].ok);

    std::filesystem::permissions(install.strSlaKeyFile, std::filesystem::perms(0600));
    dir.Write("fota/keys.ini", "[KEYS]\n");
    f = pelmo::cli::CheckKeyFiles(install, auth);
    for (const Finding& one : f) EXPECT_TRUE(one.ok) << pelmo::cli::FindingLine(one);

    std::filesystem::permissions(dir.File("fota/key7.der"), std::filesystem::perms(0604));
    f = pelmo::cli::CheckKeyFiles(install, auth);
    EXPECT_FALSE(f[1].ok);
    EXPECT_TRUE(Says(f[1], "key7.der is refused: others have access")) << f[1].detail;

    install.strSlaKeyFile = dir.File("absent.key");
    install.strInstallerPublicKey.clear();
    f = pelmo::cli::CheckKeyFiles(install, dir.File("absent.auth"));
    EXPECT_FALSE(f[0].ok);
    EXPECT_TRUE(Says(f[0], "absent.key is missing")) << f[0].detail;
    EXPECT_TRUE(Says(f[0], "pelmo-install-keys"));
    EXPECT_FALSE(f[2].ok);
    EXPECT_TRUE(Says(f[2], "InstallerPublicKey is not set"));
    EXPECT_FALSE(f[3].ok);
}

// A file that is there but closed to the user is not "missing": the
// finding says so and who can open it. Root reads everything, so this
// runs only for another user (the shared-bench test covers it as root).
TEST(DoctorChecksTest, ClosedIsToldFromMissing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root can read every file";
    TempFolder dir;
    const std::string closed = dir.Write("ca.crt", "x");
    std::filesystem::permissions(closed, std::filesystem::perms(0));
    Finding f = pelmo::cli::CheckCaFile(closed);
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(Says(f, "exists but you")) << pelmo::cli::FindingLine(f);
    EXPECT_TRUE(Says(f, "sudo chgrp pelmo " + closed)) << pelmo::cli::FindingLine(f);
    f = pelmo::cli::CheckCaFile(dir.File("absent.crt"));
    EXPECT_TRUE(Says(f, "absent.crt is missing")) << pelmo::cli::FindingLine(f);

    std::filesystem::create_directories(dir.File("keys"));
    dir.Write("keys/sla.key", "k");
    std::filesystem::permissions(dir.File("keys"), std::filesystem::perms(0));
    pelmo::InstallationSettings install;
    install.strSlaKeyFile = dir.File("keys/sla.key");
    f = pelmo::cli::CheckKeyFiles(install, dir.File("auth"))[0];
    std::filesystem::permissions(dir.File("keys"), std::filesystem::perms(0700));
    EXPECT_TRUE(Says(f, "the folder " + dir.File("keys") + " is closed to you"))
        << pelmo::cli::FindingLine(f);

    const std::string state = dir.File("state");
    std::filesystem::create_directories(state);
    std::filesystem::permissions(state, std::filesystem::perms(0500));
    f = pelmo::cli::CheckWritableFolders({{"StateFolder", state}, {"LogFolder", dir.File("new")}});
    std::filesystem::permissions(state, std::filesystem::perms(0700));
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(Says(f, "StateFolder: you")) << pelmo::cli::FindingLine(f);
    EXPECT_TRUE(Says(f, "chmod 2770")) << pelmo::cli::FindingLine(f);
}

// A settings file that is there but holds a refused setting keeps the tool
// from starting: the check names it.
TEST(DoctorChecksTest, InstallationFileMustBeThereAndItsSettingsUsable) {
    TempFolder dir;
    const std::string file = dir.Write("pelmo-install.ini", "[INSTALL]\nMaxHandsets=40\n");
    const std::string refused =
        "MaxHandsets in " + file + " is '40': it takes a decimal number from 1 to 32";
    const struct {
        std::string path;
        std::string problem;
        bool ok;
        std::string says;
    } cases[] = {
        {file, "", true, file},
        {file, refused, false, refused},
        {dir.File("absent.ini"), "", false, "reinstall the package"},
    };
    for (const auto& c : cases) {
        const Finding f = pelmo::cli::CheckInstallationFile(c.path, c.problem);
        EXPECT_EQ(f.ok, c.ok) << pelmo::cli::FindingLine(f);
        EXPECT_TRUE(Says(f, c.says)) << pelmo::cli::FindingLine(f);
    }
}

TEST(DoctorChecksTest, CaFileMustHoldACertificate) {
    TempFolder dir;
    EXPECT_FALSE(pelmo::cli::CheckCaFile(dir.File("absent.crt")).ok);
    // Being readable is not enough: the content must be a certificate.
    EXPECT_FALSE(pelmo::cli::CheckCaFile(dir.Write("junk.crt", "not a certificate\n")).ok);
    // Unset: the system's CAs are used.
    EXPECT_TRUE(pelmo::cli::CheckCaFile("").ok);
}

TEST(DoctorChecksTest, ClockAgainstTheServersOrTheKernel) {
    struct Case {
        int64_t local, server;
        bool synchronised, ok;
        const char* says;
    };
    // A server time of 0 means that none is known, and only then does the kernel's flag decide.
    // Otherwise the difference is held against the 120 seconds allowed: 1100 - 1000 = 100 passes
    // although the flag is false, and 1121 - 1000 = 121 fails although it is true.
    const Case cases[] = {
        {1000, 1000, false, true, "0 s"},
        {1100, 1000, false, true, "100 s ahead of"},
        {1000, 1121, true, false, "121 s behind"},
        {1000, 0, true, true, "synchronised"},
        {1000, 0, false, false, "not synchronised"},
    };
    for (const Case& c : cases) {
        const Finding f = pelmo::cli::CheckClock(c.local, c.server, 120, c.synchronised);
        EXPECT_EQ(f.ok, c.ok) << pelmo::cli::FindingLine(f);
        EXPECT_TRUE(Says(f, c.says)) << pelmo::cli::FindingLine(f);
    }
}

TEST(DoctorChecksTest, LinesSayWhatToDoOnlyWhenSomethingIsWrong) {
    // "ok" is padded to the width of "FAIL" and its two spaces, so the names line up under each
    // other.
    EXPECT_EQ(pelmo::cli::FindingLine({true, "disk space", "9.0 GiB free", ""}),
              "ok    disk space: 9.0 GiB free");
    EXPECT_EQ(pelmo::cli::FindingLine({false, "CA file", "x cannot be read", "set CaFile"}),
              "FAIL  CA file: x cannot be read; what to do: set CaFile");
}

}  // namespace
