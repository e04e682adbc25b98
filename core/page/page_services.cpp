// The system's own services of the page, kept apart from the controller so
// that the controller's tests need no lane, upload program or FOTA table.
#include <utility>

#include "core/page/page_controller.h"
#include "core/services/fota_routines.h"
#include "core/tools/disk_guard.h"
#include "core/worker/nck_record.h"
#include "core/worker/upgrade_thread.h"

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
