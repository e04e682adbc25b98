// Interface of the flash and boot-ROM library: every talk with a handset.
//
// Conventions shared by every operation below:
// - Returns 0 on success, otherwise a status code of the library's ranges
//   (1000..6129) that GetStatusMessage turns into text.
// - Blocking operations (connect, readback, format, download, write, switch)
//   run on the calling lane's thread and call the record's callbacks on that
//   same thread; they end within the library's own timeouts. Only the
//   connect watches a stop flag: what follows it writes the handset and
//   runs to its end, so that a Stop never leaves a handset half-written.
// - Handle creation and file loading run on the UI thread at page start; a
//   handle in use by a lane refuses a reload with 5005.
// - The library owns every handle; callers own every buffer they pass in.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelmo {

// Opaque handles; created and destroyed only by the library.
struct FtlDaTag;
struct FtlDownloadTag;
struct FtlReadbackTag;
struct FtlAuthTag;
struct FtlConnectionTag;
using FtlDaHandle = FtlDaTag*;
using FtlDownloadHandle = FtlDownloadTag*;
using FtlReadbackHandle = FtlReadbackTag*;
using FtlAuthHandle = FtlAuthTag*;
using FtlConnection = FtlConnectionTag*;

// Callback types. Every callback gets first the context of the record it
// was registered in (the record's pContext, as its caller set it; the
// library never reads it) and returns 0. Progress percentages are bytes
// (0..100).
using FtlInitCallback = int (*)(void* context);
using FtlProgressCallback = int (*)(void* context, uint8_t percent, uint32_t doneBytes,
                                    uint32_t totalBytes);
using FtlBromStageCallback = int (*)(void* context, uint32_t a1, uint32_t a2);
using FtlStageInitCallback = int (*)(void* context, uint32_t a1, uint32_t a2, uint32_t a3,
                                     uint32_t a4, uint32_t a5);
using FtlFormatProgressCallback = int (*)(void* context, uint8_t percent);
using FtlChecksumInitCallback = int (*)(void* context, const char* regionName);
// After a region is written, on the lane's thread inside FTL_Download: the
// region, the file bound to it (a local path, or the name a remote file was
// given by) and the SHA-256 (32 bytes) of the bytes the region now holds, as
// the handset hashed them (those sent, unless the download fails on their
// read-back). A non-zero return ends the download with that status before
// anything more is written.
using FtlRegionWrittenCallback = int (*)(void* context, const char* regionName, const char* file,
                                         const uint8_t* sha256);

// Security challenge: the boot ROM's nonce in, the signed answer out. The
// answer buffer is allocated by the challenge callback and released by the
// companion "end" callback once the library has sent it.
using SlaChallengeCallback = int (*)(void* context, const uint8_t* challenge, uint32_t challengeLen,
                                     uint8_t** answer, uint32_t* answerLen);
using SlaChallengeEndCallback = int (*)(void* context, uint8_t* answer);

// Files given to a region by name rather than by local path are fetched
// through these. `arg` is the value registered with the callbacks (the slot
// index of the download handle they were registered on).
using RemoteFileLengthCallback = int (*)(const char* name, uint32_t* length, void* arg);
using RemoteFileReadCallback = int (*)(const char* name, uint8_t* buffer, uint32_t length,
                                       void* arg);
using RemoteFileReadPartCallback = int (*)(const char* name, uint32_t offset, uint32_t offsetHigh,
                                           uint8_t* buffer, uint32_t length, void* arg);

// The connect record. Values as the lane builds them.
struct ConnectArg {
    // Handed to every callback of the record; the library never reads it.
    void* pContext = nullptr;
    uint32_t nBromTimeoutA = 0;        // 0x0FFFFFFF
    uint32_t nBromTimeoutB = 0;        // 0x0FFFFFFF
    uint32_t nBromSyncCharA = 0;       // 0xFE
    uint32_t nBromSyncCharB = 0;       // 0xFE
    uint32_t nBromTimeoutC = 0;        // 0x0FFFFFFF
    uint32_t nBromStartCmdRetryCount = 0;
    uint32_t nReserved18 = 0;
    uint32_t nReserved1C = 0;
    FtlBromStageCallback pfnBromStage = nullptr;
    uint32_t bSpeedupBromBaudrate = 0;
    uint32_t nReserved2C = 0;
    uint32_t nReserved30 = 0;
    uint32_t nReserved34 = 0;
    FtlAuthHandle hAuth = nullptr;
    uint32_t nReserved3C = 0;
    SlaChallengeCallback pfnSlaChallenge = nullptr;
    SlaChallengeEndCallback pfnSlaChallengeEnd = nullptr;
    uint32_t nReserved50 = 0;
    uint32_t nReserved54 = 0;
    uint32_t nReserved58 = 0;
    uint32_t nReserved5C = 0;
    FtlDaHandle hDA = nullptr;
    FtlInitCallback pfnDaDownloadInit = nullptr;
    FtlProgressCallback pfnDaDownloadProgress = nullptr;
    uint32_t nReserved74 = 0;
    uint32_t nDaBaudIndex = 0;         // 80
    FtlInitCallback pfnPreProcess = nullptr;
    uint32_t nReserved84 = 0;
    uint32_t nDaOption = 0;            // 8
    uint32_t bNfiSelectCS1 = 0;
    uint32_t* pEmiMask = nullptr;      // process-wide value set to 0x7FF
    uint32_t nStorageKind = 0;
    FtlDownloadHandle hFirstDownload = nullptr;
};

// What the connect found on the handset.
struct ConnectResult {
    uint32_t nBromVersion = 0;
    uint32_t nHardwareCode = 0;
    uint32_t nHardwareVersion = 0;
    uint32_t nDaVersionMajor = 0;
    uint32_t nDaVersionMinor = 0;
    char strChipName[32] = {};
    // eMMC layout: boot1, boot2, rpmb, general partitions 1..4 (bytes), then
    // the user area. The format range of a download is derived from these.
    uint32_t nEmmcPartSize[7] = {};
    uint64_t nEmmcUserSize = 0;
};

// The 16-byte identity block request.
struct IdBlockRequest {
    uint32_t nPosition = 0;
    uint32_t nLength = 0;
    uint8_t* pBuffer = nullptr;
};

// Readback record handed to FTL_Readback.
struct ReadbackArg {
    // Handed to every callback of the record; the library never reads it.
    void* pContext = nullptr;
    uint32_t nStorageKind = 0;
    FtlReadbackHandle hReadback = nullptr;
    uint32_t nReserved = 0;
    FtlStageInitCallback pfnReadbackInit = nullptr;
    FtlProgressCallback pfnReadbackProgress = nullptr;
};

// One item of a readback handle's list, as FTL_GetReadbackItems reports it.
struct ReadbackItemInfo {
    uint64_t nAddress = 0;
    uint32_t nLength = 0;
    uint32_t nParamA = 0;
    uint32_t nParamB = 0;
    uint32_t nParamC = 0;
    uint8_t* pBuffer = nullptr;
    uint32_t nBufferLength = 0;
};

struct FormatArg {
    // Handed to every callback of the record; the library never reads it.
    void* pContext = nullptr;
    uint32_t nOption = 0;
    uint32_t nReserved1 = 0;
    uint32_t nReserved2 = 0;
    uint32_t nReserved3 = 0;
    uint64_t nBeginAddr = 0;
    uint64_t nLength = 0;
    uint32_t nReserved8 = 0;
    uint32_t nReserved9 = 0;
    uint32_t bValidation = 0;          // 1 for chip code 2
    FtlStageInitCallback pfnFormatInit = nullptr;
    FtlFormatProgressCallback pfnFormatProgress = nullptr;
    uint32_t nReserved15 = 0;
    uint32_t nPortIndex = 0;           // n for chip code 2
    uint32_t nReserved17 = 0;
};

struct FormatResult {
    uint64_t nFormattedBytes = 0;
    uint32_t nReserved[6] = {};
};

struct DownloadArg {
    // Handed to every callback of the record; the library never reads it.
    void* pContext = nullptr;
    FtlDownloadHandle hDownload = nullptr;
    uint32_t nReserved1 = 0;
    uint32_t nReserved2 = 0;
    uint32_t nReserved3 = 0;
    uint32_t nReserved4 = 0;
    FtlInitCallback pfnFlashDownloadInit = nullptr;
    FtlProgressCallback pfnFlashDownloadProgress = nullptr;
    FtlInitCallback pfnBootloaderDownloadInit = nullptr;
    FtlProgressCallback pfnBootloaderDownloadProgress = nullptr;
    FtlInitCallback pfnPostProcess = nullptr;
    FtlChecksumInitCallback pfnChecksumInit = nullptr;
    FtlProgressCallback pfnChecksumProgress = nullptr;
    uint32_t nReserved19 = 0;
    uint32_t nReserved20 = 0;
    uint32_t nReserved21 = 0;
    FtlRegionWrittenCallback pfnRegionWritten = nullptr;
};

struct WriteArg {
    uint32_t nStorageKind = 0;
    uint32_t nWriteType = 0;           // 2
    uint64_t nAddress = 0;
    uint64_t nContainerLength = 0;     // 0x20000
    const uint8_t* pBuffer = nullptr;
    uint32_t nBufferLength = 0;        // 4096
    uint32_t nReserved8 = 0;
    uint32_t nReserved9 = 0;
    uint32_t nReserved10 = 0;
};

struct RebootArg {
    uint32_t nDelayMs = 100;           // 500 when used
    uint32_t nReserved1 = 0;
    uint32_t nReserved2 = 0;
};

// Bytes of a chip id (FTL_ReadChipId).
constexpr uint32_t kChipIdLength = 16;

constexpr int kMaxRegionName = 64;
constexpr int kMaxRegions = 40;

struct RegionInfo {
    char strName[kMaxRegionName] = {};
    uint64_t nBeginAddr = 0;
    uint64_t nImageLength = 0;         // 0 while no file is bound
    uint32_t bEnabled = 0;
    uint32_t nAttribute = 0;
};

struct DaInfo {
    char strVersion[32] = {};          // dotted four numbers
    uint32_t nImageLength = 0;
};

class FlashLibrary {
public:
    virtual ~FlashLibrary() = default;

    // Handles. Non-blocking, UI thread at page start. Fail with 1012 when
    // out of memory; the handle is left null then.
    virtual int FTL_CreateDAHandle(FtlDaHandle* out) = 0;
    virtual int FTL_CreateDownloadHandle(FtlDownloadHandle* out) = 0;
    virtual int FTL_CreateReadbackHandle(FtlReadbackHandle* out) = 0;
    virtual int FTL_CreateAuthHandle(FtlAuthHandle* out) = 0;
    // Frees the handle and everything bound to it; UI thread at exit, after
    // every lane has ended.
    virtual int FTL_DestroyDownloadHandle(FtlDownloadHandle handle) = 0;

    // Reads and validates the file (blocks on file I/O). 5002: not a DA
    // file; 5001: not an authentication file; 5005: the handle is in use by
    // a running connect.
    virtual int FTL_LoadDAFile(FtlDaHandle da, const char* path, int validate, int fastMode) = 0;
    virtual int FTL_LoadAuthFile(FtlAuthHandle auth, const char* path) = 0;
    // Version text of the loaded DA; 5000 when nothing is loaded.
    virtual int FTL_GetDAInfo(FtlDaHandle da, DaInfo* info) = 0;

    // Download handle set-up (loading lane's thread, or UI thread at start).
    virtual int FTL_SetRemoteFileCallbacks(FtlDownloadHandle dl, RemoteFileLengthCallback length,
                                           RemoteFileReadCallback read,
                                           RemoteFileReadPartCallback readPart, void* arg) = 0;
    virtual int FTL_SetRegionAttribute(FtlDownloadHandle dl, const char* regionName,
                                       uint32_t attribute) = 0;
    virtual int FTL_ApplyRegionAttributes(FtlDownloadHandle dl) = 0;
    // Parses the scatter file into the region list (file I/O). Fails with a
    // 3000-range status on a missing or malformed file.
    virtual int FTL_LoadScatter(FtlDownloadHandle dl, const char* scatterPath,
                                const char* chipName) = 0;
    virtual int FTL_GetRegionCount(FtlDownloadHandle dl, uint32_t* count) = 0;
    virtual int FTL_GetRegionInfo(FtlDownloadHandle dl, uint32_t index, RegionInfo* info) = 0;
    // Fills at most maxCount records; *count receives the number filled.
    virtual int FTL_GetAllRegionInfo(FtlDownloadHandle dl, RegionInfo* infos, uint32_t maxCount,
                                     uint32_t* count) = 0;
    // Binds a file to a region: a local path, or a name fetched through the
    // remote-file callbacks (their content is read here, on the caller's
    // thread, so a later download from another lane never calls them).
    virtual int FTL_SetRegionFile(FtlDownloadHandle dl, uint32_t index, const char* file) = 0;
    virtual int FTL_EnableRegion(FtlDownloadHandle dl, uint32_t index, int enable) = 0;
    virtual int FTL_FinalizeDownloadHandle(FtlDownloadHandle dl, int option) = 0;

    // Readback list of a handle.
    virtual int FTL_ClearReadbackList(FtlReadbackHandle rb) = 0;
    virtual int FTL_AppendReadbackItem(FtlReadbackHandle rb, uint32_t addressLow,
                                       uint32_t addressHigh, uint32_t length, uint8_t* buffer,
                                       uint32_t bufferLength) = 0;
    virtual int FTL_SetReadbackItemParamA(FtlReadbackHandle rb, uint32_t index, uint32_t value) = 0;
    virtual int FTL_SetReadbackItemParamB(FtlReadbackHandle rb, uint32_t index, uint32_t value) = 0;
    virtual int FTL_SetReadbackItemParamC(FtlReadbackHandle rb, uint32_t index, uint32_t value) = 0;
    virtual int RB_SetNANDInfo(FtlReadbackHandle rb, uint32_t pageSize, uint32_t spareSize) = 0;
    virtual int FTL_GetReadbackItemCount(FtlReadbackHandle rb, uint32_t* count) = 0;
    virtual int FTL_GetReadbackItems(FtlReadbackHandle rb, ReadbackItemInfo* items,
                                     uint32_t count) = 0;

    // Target operations: lane thread, blocking on the serial device.
    // Opens the port, starts the boot ROM (with the record's retry count),
    // answers the security challenge through the record's callback and
    // downloads the DA. `stopFlag` reading STOP_SIGNAL abandons it (1014 or
    // the status of the step in progress); the connection does not keep the
    // flag. *connection is set on success.
    virtual int FTL_ConnectTarget(uint8_t comPort, const ConnectArg* arg, ConnectResult* result,
                                  int reserved, const std::atomic<int32_t>* stopFlag,
                                  FtlConnection* connection, int storageCode) = 0;
    virtual int FTL_GetBatteryVoltage(FtlConnection conn, int reserved, uint32_t* millivolts) = 0;
    virtual int FTL_SetReadPosition(FtlConnection conn, uint32_t position, int reserved) = 0;
    virtual int FTL_ReadIdBlock(FtlConnection conn, IdBlockRequest* request) = 0;
    // Reads the chip's own id, kChipIdLength bytes into the caller's buffer
    // of `length` bytes (at least kChipIdLength). The boot ROM and the DA
    // report the same id on every port of the handset, so it tells after a
    // re-enumeration whether the connection still talks to the same chip.
    // Lane thread, blocking within the link's timeouts. 1002 for a null or
    // short buffer, 1014 on timeout or stop, 3022 when the device is gone,
    // 4002 when the handset does not answer it.
    virtual int FTL_ReadChipId(FtlConnection conn, uint8_t* chipId, uint32_t length) = 0;
    virtual int FTL_Readback(FtlConnection conn, const ReadbackArg* arg, uint8_t* result) = 0;
    virtual int FTL_Format(FtlConnection conn, const FormatArg* arg, FormatResult* result) = 0;
    virtual int FTL_Download(FtlConnection conn, const DownloadArg* arg, uint8_t* result) = 0;
    // Of the bytes the last FTL_Download on `conn` reported done, however it
    // ended, those that did not cross the link because the handset already
    // held them (install setting SkipUnchangedBlocks). Lane thread, does not
    // block. 0 with `keptBytes` set; 1002 for a null output, 4056 for an
    // unknown connection; a library that does not count returns 1002 and
    // every byte reported counts as sent.
    virtual int FTL_GetDownloadTally(FtlConnection conn, uint64_t* keptBytes) {
        (void)conn, (void)keptBytes;
        return 1002;
    }
    virtual int FTL_WriteMemory(FtlConnection conn, const WriteArg* arg) = 0;
    // Asks the handset to bring up its high-speed port; returns once asked.
    virtual int FTL_StartHighSpeedSwitch(FtlConnection* conn, int enable) = 0;
    // Moves the connection to the new port; 1 when that port cannot be
    // opened.
    virtual int FTL_SwitchComPort(FtlConnection* conn, uint16_t newPort) = 0;
    virtual int FTL_RebootTarget(FtlConnection conn, const RebootArg* arg) = 0;
    // Closes the connection (if any) and clears *conn; safe on a null one.
    virtual int FTL_DisconnectTarget(FtlConnection* conn) = 0;

    // Any thread, non-blocking. Short English text of a library code, owned
    // by the library and valid for its lifetime; null for unknown codes.
    virtual const char* FTL_GetStatusText(int32_t code) = 0;
    virtual int FTL_GetLibraryVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                                      uint32_t* revision) = 0;
    virtual int FTL_DebugLogOnA() = 0;
    virtual int FTL_DebugLogOnB() = 0;
    virtual int FTL_DebugLogOff() = 0;
};

}  // namespace pelmo
