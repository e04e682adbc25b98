/*
 * Holds the process-wide settings and fills them at start. LoadSettings derives all paths from the
 * executable's path, reads section GENERAL into the globals, then sets up the slots, the folders,
 * the FOTA client and the adapter address. The order matters: the INI file can be loaded only once
 * its path is derived, and the slots are set up from that same document. SaveUserName writes one
 * key back to the file, and ApplyDebugLogging passes the debug switch on to the libraries. The
 * platform services used here may be null and are checked first.
 */
#include "core/app/settings.h"

#include <cerrno>
#include <cstring>

#include "core/app/ini_file.h"
#include "core/page/slot_rules.h"
#include "core/page/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/worker/mac_address.h"

namespace pelmo {

GlobalSettings g;

std::atomic<int32_t> g_bSpeedupBromBaudrate{1};
std::atomic<int32_t> g_nBromStartCmdRetryCount{1};
std::atomic<int32_t> g_bNfiSelectCS1{0};
SharedText g_strNewCuRef;

// Plain strings without a lock: they may be written only while no other thread reads them.
std::string g_strToolRoot;
std::string g_strSettingsFile;
std::string g_strWorkingFolder;
std::string g_strDownloadFolder;
std::string g_strDaFile;
std::string g_strDa6589File;

namespace {

constexpr const char* kGeneral = "GENERAL";

// Text before the first occurrence of `mark`, or empty when it is absent.
std::string Before(const std::string& text, const char* mark) {
    size_t at = text.find(mark);
    return at == std::string::npos ? std::string() : text.substr(0, at);
}

// Creates `path` and every missing folder above it, shortest first.
// Failures are left to show up where the folder is used.
void CreateFolderChain(OsServices* os, const std::string& path) {
    // The download folder contains a double slash, so "/r/bin//downloaded" asks for "/r",
    // "/r/bin", "/r/bin/" and then the whole path. Folders that exist are asked for again, and the
    // results are not looked at.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (slash > 0) os->CreateFolder(path.substr(0, slash));
    }
    if (!path.empty()) os->CreateFolder(path);
}

}  // namespace

// For "/opt/tool/pelmo.exe" the settings file is "/opt/tool/pelmo.ini", the root "/opt/", the
// working folder "/opt/bin/" and the DA files lie in "/opt/tool". Both searches are case-sensitive
// and take the first match, so "/opt/toolbox/tool/pelmo.exe" has the root "/opt/" too.
DerivedPaths DerivePaths(const std::string& exePath) {
    DerivedPaths p;
    p.strToolPath = exePath;
    size_t exe = exePath.find(".exe");
    p.strSettingsFile = (exe == std::string::npos ? exePath : exePath.substr(0, exe)) + ".ini";
    p.strToolRoot = Before(exePath, "tool");
    p.strWorkingFolder = p.strToolRoot + "bin/";
    p.strDownloadFolder = p.strWorkingFolder + "/downloaded";
    size_t lastSlash = p.strSettingsFile.rfind('/');
    std::string folder =
        lastSlash == std::string::npos ? std::string() : p.strSettingsFile.substr(0, lastSlash);
    p.strDaFile = folder + "/QRN_AllInOne_DA.bin";
    p.strDa6589File = folder + "/6589_MTK_AllInOne_DA.bin";
    return p;
}

void LoadSettings(const FotaCallbacks& fotaCallbacks) {
    const Platform& platform = ThePlatform();

    // Steps 1 to 4: paths.
    DerivedPaths paths =
        DerivePaths(platform.os != nullptr ? platform.os->GetExecutablePath() : std::string());
    g.strToolPath = paths.strToolPath;
    g_strSettingsFile = paths.strSettingsFile;
    g_strToolRoot = paths.strToolRoot;
    for (auto& port : g_VComPortArray) port = 0;
    g_strWorkingFolder = paths.strWorkingFolder;
    g_strDownloadFolder = paths.strDownloadFolder;
    g_strDaFile = paths.strDaFile;
    g_strDa6589File = paths.strDa6589File;

    // Step 5: section GENERAL.
    IniDocument ini = IniDocument::Load(g_strSettingsFile);
    g_bSpeedupBromBaudrate = ini.ReadInt(kGeneral, "SpeedupBromBaudrate", 1);
    g_nBromStartCmdRetryCount = ini.ReadInt(kGeneral, "BromStartCmdRetryCount", 1);
    g_bNfiSelectCS1 = ini.ReadInt(kGeneral, "NfiSelectCS1", 0);
    g.bLiveUpdatesOn = ini.ReadInt(kGeneral, "LiveUpdatesOn", 1);
    g.bDebugOn = ini.ReadInt(kGeneral, "DebugOn", 1);
    g.nServer = ini.ReadInt(kGeneral, "UserMode", 1);
    g.strUserName.Set(ini.ReadString(kGeneral, "UserName", ""));

    // Step 6 and 7: option defaults, port counts and the slots.
    g.bFormatFat = 1;
    g.bEmergencyDownload = 0;
    // Takes the document loaded above, so slots and globals come from the same reading of the
    // file.
    InitSlots(ini);

    // Step 8: folders.
    if (platform.os != nullptr) {
        platform.os->SetCurrentFolder(g_strWorkingFolder);
        CreateFolderChain(platform.os, g_strDownloadFolder);
    }

    // Step 9: FOTA client; its results are not looked at.
    if (platform.fota != nullptr) {
        platform.fota->FotaInitialize(&fotaCallbacks, 41, 1, 1);
        platform.fota->FotaStart();
    }

    // Step 10.
    ReadMacAddress();
}

bool SaveUserName() {
    // Cleared so that a failure without a system error can be told apart: if errno is still 0
    // afterwards, the message blames the name and not the file.
    errno = 0;
    if (IniWriteString(g_strSettingsFile, kGeneral, "UserName", g.strUserName.Get())) return true;
    const std::string cause =
        errno != 0 ? std::strerror(errno) : "the user name cannot stand in a settings line";
    const std::string text =
        "The user name could not be saved in " + g_strSettingsFile + ": " + cause;
    const Platform& platform = ThePlatform();
    if (platform.eboot != nullptr) platform.eboot->EbootLogLine(text.c_str());
    if (platform.prompt != nullptr) platform.prompt->MessageBox(text, PromptIcon::None);
    return false;
}

void ApplyDebugLogging() {
    const Platform& platform = ThePlatform();
    // DebugOn is a truth value: any number in the file other than 0 switches the logs on.
    if (g.bDebugOn != 0) {
        if (platform.flash != nullptr) {
            platform.flash->FTL_DebugLogOnA();
            platform.flash->FTL_DebugLogOnB();
        }
        if (platform.eboot != nullptr) platform.eboot->EbootLogOn();
    } else {
        if (platform.flash != nullptr) platform.flash->FTL_DebugLogOff();
        if (platform.eboot != nullptr) platform.eboot->EbootLogOff();
    }
}

}  // namespace pelmo
