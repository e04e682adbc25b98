// The tool's use of the FOTA client: the version query of Get Version, the
// package download of Upgrade into the in-memory file tables, the waits on
// the client's state, and the remote-file callbacks through which the flash
// library reads those files.
//
// Threads: QueryFotaVersion and DownloadFromFota run on the calling lane's
// thread and touch only that lane's slot and the file table of the pool
// entry the lane is loading. Each lane thread keeps its own query handle
// and result, so lanes with different references run exchanges at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/lane/slot_table.h"
#include "core/platform_api/fota_client.h"

namespace pelmo {

constexpr int kFotaFileCount = 25;
constexpr int32_t kFotaWaitLimitSec = 1000;
constexpr int32_t kFotaPollMs = 500;
constexpr int32_t kFotaTimeout = 1001;       // client-style code of a wait that gave up
constexpr int32_t kFotaCodeOffset = 20000;   // client code + this = reported code
constexpr int32_t kFotaOutOfMemory = 38000;  // no memory for a file copy
// A package with more files than a table holds: "(Fota) Insufficient Buffer Size".
constexpr int32_t kFotaTooManyFiles = 21030;
constexpr int32_t kFotaBadUsage = 21003;
constexpr int32_t kStopped = 10002;

// Name given to the SEC_RO region when the image set comes from the local
// package; the callbacks answer it from the loading lane's pImageBuf.
constexpr const char* kSecRoPlaceholderUrl = "ftp://pelmo.invalid/SEC_RO";

// One downloaded package file held in memory.
struct FotaFile {
    std::string strName;  // empty when unused
    uint32_t nSize = 0;
    std::unique_ptr<uint8_t[]> pData;  // nSize + 1 bytes; null when empty
};

// One file table per download-handle pool entry: filled by the lane that
// loads the entry, read by the remote-file callbacks while the entry is in
// use. Each table's lock is held only while a table entry is replaced or
// copied from, and no other lock is taken meanwhile.
extern FotaFile g_FotaFiles[kPoolCapacity][kFotaFileCount];
extern std::mutex g_lockFotaFiles[kPoolCapacity];

// The current query of the calling lane thread and its result.
extern thread_local FotaQueryHandle g_hFotaQuery;
extern thread_local FotaResult* g_pFotaResult;

// Polls FotaGetState every 500 ms of ThePlatform().clock until it is 999 or
// more; after more than 1000 seconds *state = 1001. Blocks.
void WaitFotaState(int32_t* state);

// Submit, wait, fetch the result. The client status (999 on success).
int32_t RunFotaQuery(FotaQueryHandle handle, FotaResult** result);

// Get Version for slot n: strAvailableVer = the package version. 0 or the
// client's code + 20000.
int QueryFotaVersion(const std::string& cuRef, int n, const std::string& versionKey,
                     const std::string& imei);

// Upgrade for slot n: downloads the package and copies every file into the
// table of the slot's pool entry (nHandleIndex), setting the slot's image
// fields to "ftp://<name>". The copy's buffers are made while the transfer
// runs; the transfer loop's pause ends as soon as progress or state moves. 0, the client's code +
// 20000, 10002 after Stop, 38000 without memory, 21030 for a package of more than 25 files, 21003
// when the slot holds no pool entry or the client hands out a bad byte.
int DownloadFromFota(const std::string& cuRef, int n, const std::string& versionKey,
                     const std::string& imei);

// Copies file `index` of the calling thread's answered query into `out`
// byte by byte (FotaReadFileFirstByte, then FotaReadFileNextByte for bytes
// 1 to size - 1); `out` holds at least one byte and nothing else that the
// copy reads. 0, or the code to report for a bad byte or a client code.
int ReadFotaFileBytes(FotaClient& fota, int32_t index, uint8_t* __restrict out, uint32_t size);

// Remote-file callbacks of the download handles; arg is the slot index of
// the handle. With "Update from FOTA" on, a name "ftp://<file>" or "<file>"
// is answered from the table of the pool entry whose nDlHandle is that slot
// (the slot's own entry first, else one being loaded, else a loaded one).
// With it off, kSecRoPlaceholderUrl is answered from the slot's pImageBuf.
// 0 on success; -1 for an unknown name or a read outside the file.
int OnRemoteFileLength(const char* name, uint32_t* length, void* arg);
int OnRemoteFileRead(const char* name, uint8_t* buffer, uint32_t length, void* arg);
int OnRemoteFileReadPart(const char* name, uint32_t offset, uint32_t offsetHigh, uint8_t* buffer,
                         uint32_t length, void* arg);

// Frees every file table (program exit).
void FreeFotaFiles();

}  // namespace pelmo
