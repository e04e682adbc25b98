// Status codes of the FOTA client (the tool reports errors as code + 20000;
// the texts live in the tool's message table).
#pragma once

#include <cerrno>
#include <cstdint>

namespace pelmo::fota {

constexpr int32_t kDone = 999;
// States while an operation runs (all below kDone).
constexpr int32_t kQueued = 100;
constexpr int32_t kRunning = 200;

constexpr int32_t kFailed = 1002;
constexpr int32_t kBadUsage = 1003;
constexpr int32_t kConnectionFailed = 1004;
constexpr int32_t kNoSoftware = 1006;
constexpr int32_t kServerBusy = 1008;
constexpr int32_t kInternalError = 1009;
constexpr int32_t kConfigFile = 1010;
constexpr int32_t kAnotherRequestOnGoing = 1012;
constexpr int32_t kFileNotFound = 1013;
constexpr int32_t kThreadNotReady = 1014;
constexpr int32_t kRemotePeerDisconnected = 1017;
constexpr int32_t kBadCheckSum = 1018;
constexpr int32_t kFunctionParameter = 1021;
constexpr int32_t kMsgFieldTooBig = 1025;
constexpr int32_t kNetwork = 1035;
constexpr int32_t kNoMsg = 1038;
constexpr int32_t kNotAuthorized = 1039;
constexpr int32_t kCallbackFunction = 1040;
constexpr int32_t kOutOfMemory = 10002;
constexpr int32_t kFileSystemFull = 10003;
constexpr int32_t kFileNameTooLong = 10004;
constexpr int32_t kReadOnlyFileSystem = 10005;
constexpr int32_t kBadBlock = 10007;
constexpr int32_t kOtherFileSystem = 10008;
constexpr int32_t kDirectoryNotFound = 10009;
constexpr int32_t kProtocolError = 10014;

// The client code of a failed write to the session folder, by errno: a
// full disk, a read-only one, an I/O error, anything else.
inline int32_t FileSystemCode(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            return kFileSystemFull;
        case EROFS:
            return kReadOnlyFileSystem;
        case EIO:
            return kBadBlock;
        default:
            return kOtherFileSystem;
    }
}

// True for the codes a server may send in an error answer.
inline bool IsClientErrorCode(int32_t code) {
    return (code >= 1001 && code <= 1040) || (code >= 10000 && code <= 10016);
}

}  // namespace pelmo::fota
