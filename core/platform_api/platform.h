// The implementations of the outside libraries in use. Installed once at
// start (before any lane runs) and read from every thread afterwards.
#pragma once

#include "core/platform_api/clock.h"
#include "core/platform_api/eboot_library.h"
#include "core/platform_api/file_library.h"
#include "core/platform_api/flash_library.h"
#include "core/platform_api/fota_client.h"
#include "core/platform_api/lane_metrics.h"
#include "core/platform_api/login_library.h"
#include "core/platform_api/os_services.h"
#include "core/platform_api/prompt.h"
#include "core/platform_api/sla_library.h"
#include "core/platform_api/upgrade_history.h"

namespace pelmo {

struct Platform {
    FlashLibrary* flash = nullptr;
    SlaLibrary* sla = nullptr;
    FileLibrary* inet = nullptr;
    FotaClient* fota = nullptr;
    LoginLibrary* login = nullptr;
    EbootLibrary* eboot = nullptr;
    OsServices* os = nullptr;
    Clock* clock = nullptr;
    Prompt* prompt = nullptr;
    UpgradeHistory* history = nullptr;
    LaneMetrics* metrics = nullptr;  // null: no monitoring configured
};

// The record in use. Fields may be null where a front end or a test does
// not need a library; callers of such a library must then not run.
const Platform& ThePlatform();
void InstallPlatform(const Platform& platform);

}  // namespace pelmo
