// Interface of the FOTA client: version queries, package downloads and the
// download sessions kept on disk.
//
// Status convention: 999 = accepted or done; below 999 = still running;
// above 999 = an error code of the client (the tool reports it + 20000).
// Operations that start work return at once; the work runs on the client's
// own worker thread and FotaGetState/FotaGetProgress report on it. The
// state and progress are those of the operation most recently started by
// the calling thread, so lanes may run exchanges side by side.
#pragma once

#include <cstdint>

namespace pelmo {

constexpr int32_t FOTA_DONE = 999;

struct FotaFileEntry {
    char strName[256] = {};
    uint32_t nSize = 0;
    char strSha256[65] = {};
};

struct FotaPackage {
    uint32_t nFileCount = 0;
    char strVersionName[64] = {};
    FotaFileEntry* pFiles = nullptr;
};

struct FotaHandsetRecord {
    char strImei[32] = {};
    char strCuRef[64] = {};
    char strVersion[64] = {};
};

// Result of a finished query; also one download session of the listing.
struct FotaResult {
    FotaHandsetRecord* pHandset = nullptr;
    FotaPackage* pPackage = nullptr;
};

using FotaSignCallback = int (*)(uint8_t* signature, uint32_t* signatureLen, uint32_t bufferSize,
                                 const uint8_t* data, uint32_t dataLen);
using FotaIdCallback = int (*)(uint32_t x, uint32_t* id);

struct FotaCallbacks {
    FotaSignCallback pfnSign = nullptr;
    FotaIdCallback pfnKeyId = nullptr;
    FotaIdCallback pfnClientId = nullptr;
};

using FotaQueryHandle = int32_t;

class FotaClient {
public:
    virtual ~FotaClient() = default;

    // Page construction, UI thread. Results are not looked at.
    virtual int32_t FotaInitialize(const FotaCallbacks* callbacks, int32_t words, int32_t a,
                                   int32_t b) = 0;
    virtual int32_t FotaStart() = 0;

    // Any thread, non-blocking. Returns a handle (> 0) or 0 on failure.
    virtual FotaQueryHandle FotaCreateQuery(const char* imei, const char* kind, const char* cuRef,
                                            const char* versionKey, int32_t a, int32_t b) = 0;
    virtual int32_t FotaSubmitQuery(FotaQueryHandle query) = 0;
    virtual int32_t FotaGetState() = 0;
    // *result points into the client's memory; it stays valid until the
    // calling thread's next query.
    virtual int32_t FotaGetQueryResult(FotaResult** result) = 0;
    virtual int32_t FotaCheckVersion(FotaResult* result) = 0;
    virtual int32_t FotaPrepareDownload(FotaResult* result) = 0;
    virtual int32_t FotaDownloadPackage(FotaResult* result) = 0;
    // Transfer progress in thousandths (1000 = complete).
    virtual int32_t FotaGetProgress() = 0;
    // Byte-wise read of a downloaded, verified package file.
    virtual int32_t FotaReadFileFirstByte(int32_t fileIndex) = 0;
    virtual int32_t FotaReadFileNextByte() = 0;

    // Download sessions on disk. *sessions stays valid until the next call
    // of FotaListSessions on any thread.
    virtual int32_t FotaListSessions(int32_t* count, FotaResult** sessions) = 0;
    virtual int32_t FotaDeleteSession(FotaResult* session) = 0;
};

}  // namespace pelmo
