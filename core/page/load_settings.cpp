#include "core/page/load_settings.h"

#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/settings/ini_file.h"
#include "core/settings/installation_settings.h"
#include "core/settings/mac_address.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr const char* kGeneral = "GENERAL";

// Creates `path` and every missing folder above it, shortest first.
// Failures are left to show up where the folder is used.
void CreateFolderChain(OsServices* os, const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (slash > 0) os->CreateFolder(path.substr(0, slash));
    }
    if (!path.empty()) os->CreateFolder(path);
}

}  // namespace

void LoadSettings(const FotaCallbacks& fotaCallbacks) {
    const Platform& platform = ThePlatform();

    // Steps 1 to 4: paths.
    DerivedPaths paths =
        DerivePaths(platform.os != nullptr ? platform.os->GetExecutablePath() : std::string());
    TheSettings().strToolPath = paths.strToolPath;
    g_strSettingsFile = paths.strSettingsFile;
    g_strToolRoot = paths.strToolRoot;
    // The bench's lanes (MaxHandsets), fixed from here on: every row, port,
    // pool entry and lane of the run counts up to it.
    TheSlots().SetSize(TheInstallation().nMaxHandsets);
    for (Lane& lane : TheSlots()) lane.nComPort = 0;
    g_strWorkingFolder = paths.strWorkingFolder;
    g_strDownloadFolder = paths.strDownloadFolder;
    g_strDaFile = paths.strDaFile;
    g_strDa6589File = paths.strDa6589File;

    // Step 5: section GENERAL.
    IniDocument ini = IniDocument::Load(g_strSettingsFile);
    g_bSpeedupBromBaudrate = ini.ReadInt(kGeneral, "SpeedupBromBaudrate", 1);
    g_nBromStartCmdRetryCount = ini.ReadInt(kGeneral, "BromStartCmdRetryCount", 1);
    g_bNfiSelectCS1 = ini.ReadInt(kGeneral, "NfiSelectCS1", 0);
    TheSettings().bLiveUpdatesOn = ini.ReadInt(kGeneral, "LiveUpdatesOn", 1);
    TheSettings().bDebugOn = ini.ReadInt(kGeneral, "DebugOn", 1);
    TheSettings().nServer = ini.ReadInt(kGeneral, "UserMode", 1);
    TheSettings().strUserName.Set(ini.ReadString(kGeneral, "UserName", ""));

    // Step 6 and 7: option defaults, port counts and the slots.
    TheSettings().bFormatFat = 1;
    TheSettings().bEmergencyDownload = 0;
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

}  // namespace pelmo
