#include "link/link_status.h"

namespace pelmo::link {

int ToStatus(LinkError error, Stage stage) {
    const bool boot = stage == Stage::kBootRom || stage == Stage::kSecurity;
    switch (error) {
        case LinkError::kOk:
            return status::kOk;
        case LinkError::kTimeout:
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
    return status::kTimeout;
}

const char* StatusText(int code) {
    switch (code) {
        case status::kBromRefused:
            return "The boot ROM refused the start command.";
        case status::kBromCorrupt:
            return "Data from the boot ROM kept arriving corrupted. Please check your USB cable.";
        case status::kBromProtocol:
            return "The boot ROM gave an unexpected answer.";
        case status::kBromLinkLost:
            return "The handset went away while talking to the boot ROM.";
        case status::kDaLinkCorrupt:
            return "Data from the DA kept arriving corrupted. Please check your USB cable.";
        case status::kChecksumMismatch:
            return "The checksum of the data read back from the handset's flash does not match "
                   "the data sent.";
        case status::kDaLinkLost:
            return "The handset went away while talking to the DA.";
        case status::kFlashWriteFailed:
            return "DA fails to write the flash.";
        default:
            return nullptr;
    }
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
