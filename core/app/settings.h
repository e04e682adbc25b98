// The settings file, the global settings record and the paths derived from
// the executable's location.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/page/shared_text.h"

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
    std::string strToolPath;  // written once by LoadSettings
    std::atomic<int32_t> bChangeCuRef{0};
    std::atomic<int32_t> bUpdateFromFota{1};
};

extern GlobalSettings g;

extern std::atomic<int32_t> g_bSpeedupBromBaudrate;
extern std::atomic<int32_t> g_nBromStartCmdRetryCount;
extern std::atomic<int32_t> g_bNfiSelectCS1;
extern SharedText g_strNewCuRef;

// Derived at start (LoadSettings step 1..4); read-only afterwards.
extern std::string g_strToolRoot;       // installation root, ends in "/" or is empty
extern std::string g_strSettingsFile;
extern std::string g_strWorkingFolder;  // root + "bin/"
extern std::string g_strDownloadFolder;
extern std::string g_strDaFile;         // general DA file
extern std::string g_strDa6589File;     // platform-5 DA file

}  // namespace pelmo
