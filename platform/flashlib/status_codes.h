// Status codes the flash library returns itself (the link's own codes are
// in link/link_status.h). All lie inside the library's ranges, so that
// GetStatusMessage has a text for each.
#pragma once

namespace pelmo::flashlib::status {

constexpr int kOk = 0;
constexpr int kPortNotOpened = 1;       // FTL_SwitchComPort: new port cannot be opened
constexpr int kInvalidArgument = 1002;  // null pointer or bad field
constexpr int kInvalidHandle = 1006;    // null, unknown or destroyed handle
constexpr int kNullBuffer = 1008;
constexpr int kZeroLength = 1009;
constexpr int kBufferTooSmall = 1010;
constexpr int kOutOfMemory = 1012;
constexpr int kPortBusy = 1013;  // device missing, locked by another process, or unusable
constexpr int kTimeout = 1014;   // no answer, or the stop flag was raised
constexpr int kDaVersionUnsupported = 1022;
constexpr int kReadbackListEmpty = 4006;
constexpr int kWriteContainer = 4036;  // write larger than its container
constexpr int kFileNotFound = 4038;    // a local file that cannot be opened or read
constexpr int kEmptyFileName = 4040;
constexpr int kInvalidConnection = 4056;  // null, unknown or closed connection
constexpr int kAuthNotReady = 5000;       // nothing loaded in the handle
constexpr int kBadAuthFile = 5001;
constexpr int kBadDaFile = 5002;
constexpr int kDaNotReady = 5003;
constexpr int kBadRegionIndex = 5004;
constexpr int kHandleBusy = 5005;
constexpr int kFileChanged = 5006;    // a bound local file changed after binding
constexpr int kFileNotLoaded = 5007;  // an enabled region has no data
constexpr int kNoRegions = 5010;
constexpr int kBadScatter = 5011;
constexpr int kRegionsOverlap = 5016;
constexpr int kRemoteLengthFailed = 5039;
constexpr int kRemoteReadFailed = 5040;
constexpr int kAuthVersionUnsupported = 5042;
constexpr int kScatterNotOpened = 5044;
constexpr int kTooManyRegions = 5061;

}  // namespace pelmo::flashlib::status
