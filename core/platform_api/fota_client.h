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

#include <atomic>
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

// The calling thread's place in the file it reads byte by byte: where the
// next byte is and where the client's slow path must run next (a buffer
// edge, or the last byte). Plain data at a fixed offset from the thread
// pointer, so that a byte costs neither a lock nor a lookup nor a call.
struct FotaByteCursor {
    uint64_t reader = 0;  // FotaClient::ByteReaderId of the client it reads; 0 for none
    const uint8_t* next = nullptr;
    const uint8_t* stop = nullptr;
};
constinit inline thread_local FotaByteCursor t_fotaByteCursor
    __attribute__((tls_model("initial-exec")));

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
    // Byte-wise read of a downloaded, verified package file. The next byte
    // comes from the calling thread's cursor, as getc takes it from its
    // buffer, inline in the caller; the client's FotaReadFileNextByteAtEdge
    // runs only where the cursor says so (or when it is not this client's).
    virtual int32_t FotaReadFileFirstByte(int32_t fileIndex) = 0;
    int32_t FotaReadFileNextByte() {
        FotaByteCursor& cursor = t_fotaByteCursor;
        const uint8_t* next = cursor.next;
        if (next < cursor.stop && cursor.reader == m_byteReaderId) [[likely]] {
            cursor.next = next + 1;
            return *next;
        }
        return FotaReadFileNextByteAtEdge();
    }

    // Download sessions on disk. *sessions stays valid until the next call
    // of FotaListSessions on any thread.
    virtual int32_t FotaListSessions(int32_t* count, FotaResult** sessions) = 0;
    virtual int32_t FotaDeleteSession(FotaResult* session) = 0;

  protected:
    // FotaReadFileNextByte where the cursor does not serve it: refill or
    // end the cursor of the calling thread, and give the byte or a code.
    virtual int32_t FotaReadFileNextByteAtEdge() = 0;
    // Tells this client's cursors from those of every other client, also
    // of one made later at the same address; never 0.
    uint64_t ByteReaderId() const { return m_byteReaderId; }

  private:
    static uint64_t NextByteReaderId() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t m_byteReaderId = NextByteReaderId();
};

}  // namespace pelmo
