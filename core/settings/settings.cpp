#include "core/settings/settings.h"

#include <cerrno>
#include <cstring>

#include "core/platform_api/platform.h"
#include "core/settings/ini_file.h"

namespace pelmo {

GlobalSettings& TheSettings() {
    static GlobalSettings settings;
    return settings;
}

std::atomic<int32_t> g_bSpeedupBromBaudrate{1};
std::atomic<int32_t> g_nBromStartCmdRetryCount{1};
std::atomic<int32_t> g_bNfiSelectCS1{0};
SharedText g_strNewCuRef;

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

}  // namespace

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

bool SaveUserName() {
    errno = 0;
    if (IniWriteString(g_strSettingsFile, kGeneral, "UserName", TheSettings().strUserName.Get()))
        return true;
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
    if (TheSettings().bDebugOn != 0) {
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
