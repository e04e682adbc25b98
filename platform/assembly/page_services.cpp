#include "platform/assembly/page_services.h"

#include <utility>

#include "core/formats/nck_record.h"
#include "core/network/disk_guard.h"
#include "core/network/fota_routines.h"
#include "core/stages/upgrade_thread.h"

namespace pelmo {

PageServices DefaultPageServices(std::function<void()> openSessionDelete) {
    PageServices s;
    s.runLane = [](int n) { UpgradeThreadProc(n); };
    s.uploadNckFiles = [] { return UploadNckFiles(); };
    s.dailyNckUpload = [](const std::tm& now) { CheckDailyNckUpload(now); };
    s.checkDiskSpace = [open = std::move(openSessionDelete)] { CheckDiskSpace(open); };
    s.pfnRemoteFileLength = OnRemoteFileLength;
    s.pfnRemoteFileRead = OnRemoteFileRead;
    s.pfnRemoteFileReadPart = OnRemoteFileReadPart;
    return s;
}

}  // namespace pelmo
