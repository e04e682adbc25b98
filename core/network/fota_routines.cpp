#include "core/network/fota_routines.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/formats/image_letters.h"
#include "core/platform_api/platform.h"
#include "core/settings/settings.h"

namespace pelmo {

FotaFile g_FotaFiles[kPoolCapacity][kFotaFileCount];
std::mutex g_lockFotaFiles[kPoolCapacity];
thread_local FotaQueryHandle g_hFotaQuery = 0;
thread_local FotaResult* g_pFotaResult = nullptr;

namespace {

constexpr int32_t kBadUsage = 1003;
constexpr const char* kFtpPrefix = "ftp://";
// Longest pause between two rounds of the transfer loop; a round that sees
// neither progress nor state move for kFotaWaitLimitSec gives up like a wait.
constexpr int64_t kTransferPauseMs = 20;
// Bytes of the copy's buffers a round of the transfer loop makes ready.
constexpr uint64_t kBufferBytesPerRound = 8u << 20;

// The slot field a package file's name goes into (ImageLetterTable, with K
// for the scatter file); null for other letters.
SharedText* FieldForName(Lane& slot, const std::string& name) {
    if (name.empty()) return nullptr;
    if (name[0] == 'K' || name[0] == 'k') return &slot.strScatter;
    return SlotFileText(slot, ImageFieldOfLetter(name[0]));
}

std::string VersionOf(const FotaResult* result) {
    if (result == nullptr || result->pPackage == nullptr) return std::string();
    const char* text = result->pPackage->strVersionName;
    return std::string(text, strnlen(text, sizeof result->pPackage->strVersionName));
}

void SetAvailableVersion(Lane& slot, HandlePoolEntry& entry, const FotaResult* result) {
    std::string version = VersionOf(result);
    slot.strAvailableVer.Set(version);
    entry.strAvailableVer.Set(version);
}

void ShowTransfer(Lane& slot, int32_t p) {
    slot.nProgress.store(p / 10);
    char text[64];
    std::snprintf(text, sizeof text, "Download data from Fota server...(%d/100)", p / 10);
    slot.strStatus.Set(text);
}

// A byte handed out by the client, or the code to report for what it gave.
bool TakeByte(int32_t value, uint8_t* out, int* code) {
    if (value >= 0 && value <= 255) {
        *out = static_cast<uint8_t>(value);
        return true;
    }
    *code = value > 999 ? value + kFotaCodeOffset : kFotaBadUsage;
    return false;
}

// Buffers for the package's files (size + 1 bytes each), made while the
// transfer runs: the pages of a fresh buffer are mapped in one fault at a
// time as they are first written, which would otherwise cost the copy a
// quarter of its time.
class FileBuffers {
  public:
    explicit FileBuffers(const FotaPackage* package) {
        if (package != nullptr && package->pFiles != nullptr)
            m_sizes.assign(
                package->pFiles,
                package->pFiles + std::min<uint32_t>(package->nFileCount, kFotaFileCount));
        m_buffers.resize(m_sizes.size());
    }
    // Makes and touches up to about `budget` bytes more. False once every
    // buffer is made (or memory ran out: the copy then asks again).
    bool Advance(uint64_t budget) {
        while (m_next < m_sizes.size() && budget > 0) {
            const uint64_t size = uint64_t{m_sizes[m_next].nSize} + 1;
            if (!m_buffers[m_next]) {
                m_buffers[m_next].reset(new (std::nothrow) uint8_t[size]);
                if (!m_buffers[m_next]) {
                    m_next = m_sizes.size();
                    return false;
                }
                m_touched = 0;
            }
            volatile uint8_t* bytes = m_buffers[m_next].get();
            const uint64_t end = std::min(size, m_touched + budget);
            for (uint64_t at = m_touched; at < end; at += kPageBytes) bytes[at] = 0;
            budget -= end - m_touched;
            m_touched = end;
            if (m_touched == size) ++m_next;
        }
        return m_next < m_sizes.size();
    }
    // The buffer of file i, made now when it is not yet; null without memory.
    std::unique_ptr<uint8_t[]> Take(uint32_t i, uint32_t size) {
        if (i < m_buffers.size() && m_buffers[i] && m_sizes[i].nSize == size)
            return std::move(m_buffers[i]);
        return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[uint64_t{size} + 1]);
    }

  private:
    static constexpr uint64_t kPageBytes = 4096;
    std::vector<FotaFileEntry> m_sizes;
    std::vector<std::unique_ptr<uint8_t[]>> m_buffers;
    size_t m_next = 0;       // the buffer being touched
    uint64_t m_touched = 0;  // of it
};

// Copies the package files into the entry's table. 0, 38000 or a read code.
int CopyPackageFiles(Lane& slot, int entry, const FotaPackage& package, FileBuffers& buffers) {
    FotaClient* fota = ThePlatform().fota;
    uint32_t count = package.nFileCount;
    for (uint32_t i = 0; i < count; ++i) {
        const FotaFileEntry& file = package.pFiles[i];
        std::string name(file.strName, strnlen(file.strName, sizeof file.strName));
        if (SharedText* field = FieldForName(slot, name)) field->Set(kFtpPrefix + name);
        if (!name.empty() && (name[0] == 'X' || name[0] == 'x')) slot.strSecROName.Set(name);

        std::unique_ptr<uint8_t[]> bytes = buffers.Take(i, file.nSize);
        if (!bytes) {
            std::lock_guard<std::mutex> lock(g_lockFotaFiles[entry]);
            g_FotaFiles[entry][i] = FotaFile{};
            return kFotaOutOfMemory;
        }
        if (int code = ReadFotaFileBytes(*fota, static_cast<int32_t>(i), bytes.get(), file.nSize))
            return code;

        std::lock_guard<std::mutex> lock(g_lockFotaFiles[entry]);
        g_FotaFiles[entry][i] = FotaFile{name, file.nSize, std::move(bytes)};
    }
    // Files of an earlier package of this entry are never served again.
    std::lock_guard<std::mutex> lock(g_lockFotaFiles[entry]);
    for (uint32_t i = count; i < kFotaFileCount; ++i) g_FotaFiles[entry][i] = FotaFile{};
    return 0;
}

int SlotOfArg(void* arg) {
    intptr_t n = reinterpret_cast<intptr_t>(arg);
    return n >= 0 && n < TheSlots().Size() ? static_cast<int>(n) : -1;
}

// The pool entry whose download handle is that of slot n.
int EntryOfSlot(int n) {
    int own = LaneAt(n).nHandleIndex.load();
    const ImageSetPool& pool = ThePool();
    if (own >= 0 && own < kPoolCapacity && pool[own].nDlHandle.load() == n) return own;
    for (PoolState state : {PoolState::kLoading, PoolState::kLoaded})
        for (int e = 0; e < TheSlots().Size(); ++e)
            if (pool[e].nDlHandle.load() == n && pool.State(e) == state) return e;
    return -1;
}

bool NameMatches(const char* request, const std::string& name) {
    if (name.empty()) return false;
    size_t prefix = std::strlen(kFtpPrefix);
    if (std::strncmp(request, kFtpPrefix, prefix) == 0) request += prefix;
    return name == request;
}

// Runs `use` on the table file that answers `name` for slot n, under the
// table's lock. False when there is none.
template <typename Use>
bool WithTableFile(int n, const char* name, Use use) {
    int entry = EntryOfSlot(n);
    if (entry < 0) return false;
    std::lock_guard<std::mutex> lock(g_lockFotaFiles[entry]);
    for (const FotaFile& file : g_FotaFiles[entry])
        if (NameMatches(name, file.strName)) return use(file.pData.get(), file.nSize);
    return false;
}

// Runs `use` on the slot's decoded SEC_RO buffer when the request is the
// placeholder of the local package.
template <typename Use>
bool WithPlaceholder(int n, const char* name, Use use) {
    if (std::strcmp(name, kSecRoPlaceholderUrl) != 0) return false;
    const Lane& slot = LaneAt(n);
    uint32_t size = slot.pImageBuf != nullptr ? slot.nImageBufLen : 0;
    return use(slot.pImageBuf, size);
}

template <typename Use>
int Serve(const char* name, void* arg, Use use) {
    int n = SlotOfArg(arg);
    if (n < 0 || name == nullptr) return -1;
    bool served = TheSettings().bUpdateFromFota.load() != 0 ? WithTableFile(n, name, use)
                                                            : WithPlaceholder(n, name, use);
    return served ? 0 : -1;
}

}  // namespace

int ReadFotaFileBytes(FotaClient& fota, int32_t index, uint8_t* __restrict out, uint32_t size) {
    // `out` aliasing nothing spares reloading the bounds and the client
    // after every byte stored.
    int code = 0;
    if (!TakeByte(fota.FotaReadFileFirstByte(index), &out[0], &code)) return code;
    for (uint32_t b = 1; b < size; ++b)
        if (!TakeByte(fota.FotaReadFileNextByte(), &out[b], &code)) return code;
    return 0;
}

void WaitFotaState(int32_t* state) {
    const Platform& platform = ThePlatform();
    if (platform.fota == nullptr || platform.clock == nullptr) {
        *state = kBadUsage;
        return;
    }
    int64_t start = platform.clock->Now();
    for (;;) {
        *state = platform.fota->FotaGetState();
        // The pause ends as soon as the state moves on; after a final state
        // there is nothing to wait for.
        const int32_t seen = *state;
        platform.clock->SleepMsUntil(kFotaPollMs, [&] {
            return seen >= FOTA_DONE || platform.fota->FotaGetState() != seen;
        });
        if (*state >= FOTA_DONE) return;
        if (platform.clock->Now() - start > kFotaWaitLimitSec) {
            *state = kFotaTimeout;
            return;
        }
    }
}

int32_t RunFotaQuery(FotaQueryHandle handle, FotaResult** result) {
    FotaClient* fota = ThePlatform().fota;
    if (fota == nullptr) return kBadUsage;
    int32_t r = fota->FotaSubmitQuery(handle);
    if (r != FOTA_DONE) return r;
    WaitFotaState(&r);
    if (r != FOTA_DONE) return r;
    return fota->FotaGetQueryResult(result);
}

int QueryFotaVersion(const std::string& cuRef, int n, const std::string& versionKey,
                     const std::string& imei) {
    FotaClient* fota = ThePlatform().fota;
    if (!TheSlots().Holds(n) || fota == nullptr) return kFotaBadUsage;
    Lane& slot = LaneAt(n);
    g_hFotaQuery =
        fota->FotaCreateQuery(imei.c_str(), "FIRMWARE", cuRef.c_str(), versionKey.c_str(), 4, 1010);
    slot.strStatus.Set("Getting SW Version From FOTA...");
    int32_t r = RunFotaQuery(g_hFotaQuery, &g_pFotaResult);
    if (r != FOTA_DONE) return r + kFotaCodeOffset;
    slot.strAvailableVer.Set(VersionOf(g_pFotaResult));
    return 0;
}

int DownloadFromFota(const std::string& cuRef, int n, const std::string& versionKey,
                     const std::string& imei) {
    const Platform& platform = ThePlatform();
    FotaClient* fota = platform.fota;
    if (!TheSlots().Holds(n) || fota == nullptr || platform.clock == nullptr) return kFotaBadUsage;
    Lane& slot = LaneAt(n);
    int entryIndex = slot.nHandleIndex.load();
    if (entryIndex < 0 || entryIndex >= TheSlots().Size()) return kFotaBadUsage;
    HandlePoolEntry& entry = ThePool()[entryIndex];

    g_hFotaQuery =
        fota->FotaCreateQuery(imei.c_str(), "FIRMWARE", cuRef.c_str(), versionKey.c_str(), 4, 1010);
    slot.strStatus.Set("Getting SW Version From FOTA...");
    int32_t r = RunFotaQuery(g_hFotaQuery, &g_pFotaResult);
    if (r != FOTA_DONE) return r + kFotaCodeOffset;
    if (g_pFotaResult == nullptr || g_pFotaResult->pPackage == nullptr) return kFotaBadUsage;
    slot.strStatus.Set("Fota Check available version");

    FileBuffers buffers(g_pFotaResult->pPackage);
    bool complete = false;
    if (fota->FotaCheckVersion(g_pFotaResult) == FOTA_DONE) {
        SetAvailableVersion(slot, entry, g_pFotaResult);
        if (g_pFotaResult->pPackage->nFileCount == 0) {
            WaitFotaState(&r);
            if (r != FOTA_DONE) return r + kFotaCodeOffset;
        } else {
            r = fota->FotaPrepareDownload(g_pFotaResult);
            if (r != FOTA_DONE) return r + kFotaCodeOffset;
            WaitFotaState(&r);
            if (r != FOTA_DONE) return r + kFotaCodeOffset;
            int32_t p = fota->FotaGetProgress();
            if (p == 1000) {
                complete = true;
            } else {
                ShowTransfer(slot, p);
            }
        }
    }
    if (!complete) {
        r = fota->FotaDownloadPackage(g_pFotaResult);
        SetAvailableVersion(slot, entry, g_pFotaResult);
        if (r != FOTA_DONE) return r + kFotaCodeOffset;
        // Bounded like a wait: 1000 s without any change of progress or state.
        int32_t lastP = -1, lastS = -1;
        int64_t lastChange = platform.clock->Now();
        for (;;) {
            if (slot.nStopSignal.load() == STOP_SIGNAL) return kStopped;
            int32_t p = fota->FotaGetProgress();
            int32_t s = fota->FotaGetState();
            ShowTransfer(slot, p);
            if (p == 1000 && s == FOTA_DONE) break;
            if (s > FOTA_DONE) return s + kFotaCodeOffset;
            int64_t now = platform.clock->Now();
            if (p != lastP || s != lastS) {
                lastP = p;
                lastS = s;
                lastChange = now;
            } else if (now - lastChange > kFotaWaitLimitSec) {
                return kFotaTimeout + kFotaCodeOffset;
            }
            // Rounds make the copy's buffers while there are some to make;
            // then the pause ends as soon as progress or state moves.
            if (buffers.Advance(kBufferBytesPerRound)) continue;
            platform.clock->SleepMsUntil(kTransferPauseMs, [&] {
                return fota->FotaGetProgress() != p || fota->FotaGetState() != s;
            });
        }
    }

    const FotaPackage& package = *g_pFotaResult->pPackage;
    if (package.nFileCount > kFotaFileCount) return kFotaTooManyFiles;
    if (package.nFileCount > 0 && package.pFiles == nullptr) return kFotaBadUsage;
    ClearSlotImageFiles(slot);
    return CopyPackageFiles(slot, entryIndex, package, buffers);
}

int OnRemoteFileLength(const char* name, uint32_t* length, void* arg) {
    if (length == nullptr) return -1;
    return Serve(name, arg, [length](const uint8_t*, uint32_t size) {
        *length = size;
        return true;
    });
}

int OnRemoteFileRead(const char* name, uint8_t* buffer, uint32_t length, void* arg) {
    return Serve(name, arg, [buffer, length](const uint8_t* data, uint32_t size) {
        if (length > size || (length > 0 && (buffer == nullptr || data == nullptr))) return false;
        if (length > 0) std::memcpy(buffer, data, length);
        return true;
    });
}

int OnRemoteFileReadPart(const char* name, uint32_t offset, uint32_t offsetHigh, uint8_t* buffer,
                         uint32_t length, void* arg) {
    uint64_t start = (uint64_t{offsetHigh} << 32) | offset;
    return Serve(name, arg, [start, buffer, length](const uint8_t* data, uint32_t size) {
        if (start > size || length > size - start) return false;
        if (length > 0 && (buffer == nullptr || data == nullptr)) return false;
        if (length > 0) std::memcpy(buffer, data + start, length);
        return true;
    });
}

void FreeFotaFiles() {
    for (int e = 0; e < kPoolCapacity; ++e) {
        std::lock_guard<std::mutex> lock(g_lockFotaFiles[e]);
        for (FotaFile& file : g_FotaFiles[e]) file = FotaFile{};
    }
}

}  // namespace pelmo
