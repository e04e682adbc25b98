// The settings file, the global settings record and the paths derived from
// the executable's location.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/messages/shared_text.h"
#include "core/platform_api/fota_client.h"

namespace pelmo {

struct GlobalSettings {
    std::atomic<int32_t> bEmergencyDownload{0};
    std::atomic<int32_t> bLiveUpdatesOn{1};
    std::atomic<int32_t> bDebugOn{1};
    std::atomic<int32_t> bFormatFat{1};
    SharedText strUserName;
    SharedText strServerUser;      // held in memory only
    SharedText strServerPassword;  // held in memory only
    std::atomic<int32_t> nServer{1};
    std::atomic<int32_t> nProductCount{0};
    SharedText strLiveUpdateServer;
    SharedText strUpgradeUrl;
    std::string strToolPath;  // written once by LoadSettings (core/page/load_settings.h)
    std::atomic<int32_t> bChangeCuRef{0};
    std::atomic<int32_t> bUpdateFromFota{1};
};

// The process's settings record: read at start, switched by the options
// and the login, read by every lane.
GlobalSettings& TheSettings();

extern std::atomic<int32_t> g_bSpeedupBromBaudrate;
extern std::atomic<int32_t> g_nBromStartCmdRetryCount;
extern std::atomic<int32_t> g_bNfiSelectCS1;
extern SharedText g_strNewCuRef;

// Derived at start (LoadSettings step 1..4); read-only afterwards.
extern std::string g_strToolRoot;  // installation root, ends in "/" or is empty
extern std::string g_strSettingsFile;
extern std::string g_strWorkingFolder;  // root + "bin/"
extern std::string g_strDownloadFolder;
extern std::string g_strDaFile;      // general DA file
extern std::string g_strDa6589File;  // platform-5 DA file

// Everything derived from the executable's path.
struct DerivedPaths {
    std::string strToolPath;
    std::string strSettingsFile;    // up to the first ".exe" (else all of it) + ".ini"
    std::string strToolRoot;        // up to the first "tool"; empty when none
    std::string strWorkingFolder;   // root + "bin/"
    std::string strDownloadFolder;  // working folder + "/downloaded"
    std::string strDaFile;          // settings file's folder + "/QRN_AllInOne_DA.bin"
    std::string strDa6589File;      // settings file's folder + "/6589_MTK_AllInOne_DA.bin"
};

// Pure: no file system access.
DerivedPaths DerivePaths(const std::string& exePath);

// Application exit, UI thread: writes "UserName" of "GENERAL" back. When
// the file cannot be written, says so (a log line and a message box naming
// the file and the cause) and returns false; nothing else changes.
bool SaveUserName();

// Switches the flash library's and the log library's debug logs by
// TheSettings().bDebugOn. UI thread.
void ApplyDebugLogging();

}  // namespace pelmo
