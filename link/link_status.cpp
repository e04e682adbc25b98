/*
 * Turns link errors into flash-library status codes by stage, and into short names for logs. Both
 * functions are plain lookups without state.
 */
#include "link/link_status.h"

namespace pelmo::link {

// The two boot stages share one set of codes, the DA download folds its failures into one, and kDa
// has its own. A closed device thus gives 2005, 2004 or 3022.
int ToStatus(LinkError error, Stage stage) {
    const bool boot = stage == Stage::kBootRom || stage == Stage::kSecurity;
    switch (error) {
        case LinkError::kOk:
            return status::kOk;
        case LinkError::kTimeout:
        // A stop looks like a timeout in every stage; only the LinkError tells them apart.
        case LinkError::kStopped:
            return status::kTimeout;
        case LinkError::kCorrupt:
            if (boot) return status::kBromCorrupt;
            return stage == Stage::kDaDownload ? status::kDaDownloadFailed : status::kDaLinkCorrupt;
        case LinkError::kClosed:
        case LinkError::kIo:
            if (boot) return status::kBromLinkLost;
            return stage == Stage::kDaDownload ? status::kDaDownloadFailed : status::kDaLinkLost;
        case LinkError::kProtocol:
        case LinkError::kAborted:
            if (boot) return status::kBromProtocol;
            return stage == Stage::kDaDownload ? status::kDaDownloadFailed : status::kDaNotReady;
    }
    // Reached only by a value outside the enumerators.
    return status::kTimeout;
}

const char* ErrorName(LinkError error) {
    switch (error) {
        case LinkError::kOk:
            return "ok";
        case LinkError::kTimeout:
            return "timeout";
        case LinkError::kStopped:
            return "stopped";
        case LinkError::kCorrupt:
            return "corrupt";
        case LinkError::kClosed:
            return "closed";
        case LinkError::kIo:
            return "io";
        case LinkError::kProtocol:
            return "protocol";
        case LinkError::kAborted:
            return "aborted";
    }
    return "unknown";
}

}  // namespace pelmo::link
