// Errors of the link and their flash-library status codes.
//
// The transport reports what went wrong on the line (LinkError); the host
// channel turns that into the flash library's status code of the stage in
// progress, so that a lane can show its usual message. Statuses the handset
// itself reports (refused start, wrong signature, bad address, ...) travel
// as codes inside StatusRsp and are passed through unchanged.
#pragma once

#include <cstdint>

namespace pelmo::link {

// Value of the stop flag that abandons every wait.
constexpr int32_t kStopSignal = 9876;

enum class LinkError : uint8_t {
    kOk = 0,
    kTimeout,   // no (valid) frame within the wait
    kStopped,   // the stop flag read kStopSignal
    kCorrupt,   // a frame failed its CRC, or retries of a corrupted exchange ran out
    kClosed,    // the device went away (hang-up, EIO, end of file)
    kIo,        // any other read/write failure of the device
    kProtocol,  // a well-formed frame that the exchange did not expect
    kAborted,   // a transfer was abandoned with a status (ours or the peer's)
};

// Stage of a conversation: picks the status range of a link failure.
enum class Stage : uint8_t {
    kBootRom,     // handshake, boot-ROM start, identity of the chip
    kSecurity,    // challenge, answer, authentication check
    kDaDownload,  // sending the download agent
    kDa,          // every command served by the download agent
};

// Status codes used by the link (all inside the flash library's ranges).
// Their user texts are the flash library's (platform/flashlib/status_text).
namespace status {
constexpr int kOk = 0;
constexpr int kInvalidArgument = 1002;   // bad request field (length, null)
constexpr int kPortOpenFailed = 1013;    // used by the flash library when opening
constexpr int kTimeout = 1014;           // no answer after every retry, or stopped
constexpr int kBromRefused = 2001;       // boot ROM refused the start command
constexpr int kBromCorrupt = 2002;       // corrupted frames in the boot-ROM stage
constexpr int kBromProtocol = 2003;      // unexpected answer in the boot-ROM stage
constexpr int kDaDownloadFailed = 2004;  // DA rejected (magic, length, CRC) or link lost meanwhile
constexpr int kBromLinkLost = 2005;      // device gone in the boot-ROM stage
constexpr int kDaLinkCorrupt = 3020;     // corrupted frames while talking to the DA
constexpr int kChecksumMismatch = 3021;  // read-back checksum differs from what was sent
constexpr int kDaLinkLost = 3022;        // device gone while talking to the DA
constexpr int kFlashWriteFailed = 3023;  // the handset could not write its flash
constexpr int kBadRange = 3036;          // address/length outside the flash
constexpr int kFlashReadFailed = 3101;   // the handset could not read its flash
constexpr int kDaNotReady = 4002;        // DA command before the DA runs, or unexpected answer
constexpr int kAuthMismatch = 6001;      // authentication key id differs from the handset's key
constexpr int kSlaFailed = 6003;         // signature of the challenge does not verify
}  // namespace status

// Flash-library status of a link failure in `stage` (0 for kOk).
// Non-blocking, any thread.
int ToStatus(LinkError error, Stage stage);

// Name of a link error for logs. Static storage.
const char* ErrorName(LinkError error);

}  // namespace pelmo::link
