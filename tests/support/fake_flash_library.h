// A flash library that does nothing but record which operations were
// called, in order, and succeed. For tests of code that only drives the
// library's switches and handle lifetimes. Thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/flash_library.h"

namespace pelmo::test {

// Stands in for the flash library by appending the name of each operation to one list and
// returning success, so a test can compare the sequence of calls. Destroyed download handles are
// also kept by value in a second list, and one mutex guards both. Apart from FTL_ReadChipId,
// operations write nothing through their pointers: handles, counts, info structures and buffers
// keep whatever the caller had put there. Code under test must therefore initialise its own
// outputs and cannot expect data back. Tests usually run that code first and then read Calls() and
// Destroyed().
class FakeFlashLibrary : public FlashLibrary {
  public:
    // Returns a copy taken under the lock, so a test can walk it while other threads go on
    // recording.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Holds handles in the order they were destroyed. Duplicates are kept, so destroying the same
    // handle twice shows as two entries.
    std::vector<FtlDownloadHandle> Destroyed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_destroyed;
    }

    int FTL_CreateDAHandle(FtlDaHandle*) override {
        Record("FTL_CreateDAHandle");
        return 0;
    }
    // Reports success without setting the handle. What later appears in Destroyed() is the value
    // the caller held, so two handles can be told apart only if the caller gave them different
    // values.
    int FTL_CreateDownloadHandle(FtlDownloadHandle*) override {
        Record("FTL_CreateDownloadHandle");
        return 0;
    }
    int FTL_CreateReadbackHandle(FtlReadbackHandle*) override {
        Record("FTL_CreateReadbackHandle");
        return 0;
    }
    int FTL_CreateAuthHandle(FtlAuthHandle*) override {
        Record("FTL_CreateAuthHandle");
        return 0;
    }
    // Takes the lock itself so that the call and the handle are added as one step: the nth destroy
    // entry in Calls() belongs to the nth entry in Destroyed(). Calling Record() here would lock
    // the same non-recursive mutex twice.
    int FTL_DestroyDownloadHandle(FtlDownloadHandle handle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back("FTL_DestroyDownloadHandle");
        m_destroyed.push_back(handle);
        return 0;
    }
    int FTL_LoadDAFile(FtlDaHandle, const char*, int, int) override {
        Record("FTL_LoadDAFile");
        return 0;
    }
    int FTL_LoadAuthFile(FtlAuthHandle, const char*) override {
        Record("FTL_LoadAuthFile");
        return 0;
    }
    int FTL_GetDAInfo(FtlDaHandle, DaInfo*) override {
        Record("FTL_GetDAInfo");
        return 0;
    }
    // The callbacks are neither kept nor invoked, so no remote file is read through this fake.
    int FTL_SetRemoteFileCallbacks(FtlDownloadHandle, RemoteFileLengthCallback,
                                   RemoteFileReadCallback, RemoteFileReadPartCallback,
                                   void*) override {
        Record("FTL_SetRemoteFileCallbacks");
        return 0;
    }
    int FTL_SetRegionAttribute(FtlDownloadHandle, const char*, uint32_t) override {
        Record("FTL_SetRegionAttribute");
        return 0;
    }
    int FTL_ApplyRegionAttributes(FtlDownloadHandle) override {
        Record("FTL_ApplyRegionAttributes");
        return 0;
    }
    int FTL_LoadScatter(FtlDownloadHandle, const char*, const char*) override {
        Record("FTL_LoadScatter");
        return 0;
    }
    // The count is left as it was; a caller that set it to 0 sees no regions, even after a scatter
    // file was "loaded".
    int FTL_GetRegionCount(FtlDownloadHandle, uint32_t*) override {
        Record("FTL_GetRegionCount");
        return 0;
    }
    int FTL_GetRegionInfo(FtlDownloadHandle, uint32_t, RegionInfo*) override {
        Record("FTL_GetRegionInfo");
        return 0;
    }
    int FTL_GetAllRegionInfo(FtlDownloadHandle, RegionInfo*, uint32_t, uint32_t*) override {
        Record("FTL_GetAllRegionInfo");
        return 0;
    }
    int FTL_SetRegionFile(FtlDownloadHandle, uint32_t, const char*) override {
        Record("FTL_SetRegionFile");
        return 0;
    }
    int FTL_EnableRegion(FtlDownloadHandle, uint32_t, int) override {
        Record("FTL_EnableRegion");
        return 0;
    }
    int FTL_FinalizeDownloadHandle(FtlDownloadHandle, int) override {
        Record("FTL_FinalizeDownloadHandle");
        return 0;
    }
    int FTL_ClearReadbackList(FtlReadbackHandle) override {
        Record("FTL_ClearReadbackList");
        return 0;
    }
    // Nothing is stored, so FTL_GetReadbackItemCount does not reflect the items appended here.
    int FTL_AppendReadbackItem(FtlReadbackHandle, uint32_t, uint32_t, uint32_t, uint8_t*,
                               uint32_t) override {
        Record("FTL_AppendReadbackItem");
        return 0;
    }
    int FTL_SetReadbackItemParamA(FtlReadbackHandle, uint32_t, uint32_t) override {
        Record("FTL_SetReadbackItemParamA");
        return 0;
    }
    int FTL_SetReadbackItemParamB(FtlReadbackHandle, uint32_t, uint32_t) override {
        Record("FTL_SetReadbackItemParamB");
        return 0;
    }
    int FTL_SetReadbackItemParamC(FtlReadbackHandle, uint32_t, uint32_t) override {
        Record("FTL_SetReadbackItemParamC");
        return 0;
    }
    int RB_SetNANDInfo(FtlReadbackHandle, uint32_t, uint32_t) override {
        Record("RB_SetNANDInfo");
        return 0;
    }
    int FTL_GetReadbackItemCount(FtlReadbackHandle, uint32_t*) override {
        Record("FTL_GetReadbackItemCount");
        return 0;
    }
    int FTL_GetReadbackItems(FtlReadbackHandle, ReadbackItemInfo*, uint32_t) override {
        Record("FTL_GetReadbackItems");
        return 0;
    }
    // Returns at once without reading the atomic it is given, so a connect succeeds whatever that
    // holds. The connection and the result structure stay unset.
    int FTL_ConnectTarget(uint8_t, const ConnectArg*, ConnectResult*, int,
                          const std::atomic<int32_t>*, FtlConnection*, int) override {
        Record("FTL_ConnectTarget");
        return 0;
    }
    int FTL_GetBatteryVoltage(FtlConnection, int, uint32_t*) override {
        Record("FTL_GetBatteryVoltage");
        return 0;
    }
    int FTL_SetReadPosition(FtlConnection, uint32_t, int) override {
        Record("FTL_SetReadPosition");
        return 0;
    }
    int FTL_ReadIdBlock(FtlConnection, IdBlockRequest*) override {
        Record("FTL_ReadIdBlock");
        return 0;
    }
    // The same chip on every port: sixteen 0x11 bytes.
    int FTL_ReadChipId(FtlConnection, uint8_t* chipId, uint32_t length) override {
        Record("FTL_ReadChipId");
        // The smaller of the two lengths is written: a length of 8 fills 8 bytes, a length of 32
        // fills 16 and leaves the rest alone. chipId must point to at least that much room.
        std::memset(chipId, 0x11, std::min<uint32_t>(length, kChipIdLength));
        return 0;
    }
    // The arguments are not inspected and no read data is delivered, so a test can check that a
    // readback was made but not what it asked for.
    int FTL_Readback(FtlConnection, const ReadbackArg*, uint8_t*) override {
        Record("FTL_Readback");
        return 0;
    }
    int FTL_Format(FtlConnection, const FormatArg*, FormatResult*) override {
        Record("FTL_Format");
        return 0;
    }
    int FTL_Download(FtlConnection, const DownloadArg*, uint8_t*) override {
        Record("FTL_Download");
        return 0;
    }
    int FTL_WriteMemory(FtlConnection, const WriteArg*) override {
        Record("FTL_WriteMemory");
        return 0;
    }
    int FTL_StartHighSpeedSwitch(FtlConnection*, int) override {
        Record("FTL_StartHighSpeedSwitch");
        return 0;
    }
    int FTL_SwitchComPort(FtlConnection*, uint16_t) override {
        Record("FTL_SwitchComPort");
        return 0;
    }
    int FTL_RebootTarget(FtlConnection, const RebootArg*) override {
        Record("FTL_RebootTarget");
        return 0;
    }
    // Does not clear the caller's connection; code that relies on it being reset has to do so
    // itself.
    int FTL_DisconnectTarget(FtlConnection*) override {
        Record("FTL_DisconnectTarget");
        return 0;
    }
    // Null means there is no text for the status, so callers must cope with it. The lookup is
    // recorded like the other calls and appears in Calls().
    const char* FTL_GetStatusText(int32_t) override {
        Record("FTL_GetStatusText");
        return nullptr;
    }
    int FTL_GetLibraryVersion(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {
        Record("FTL_GetLibraryVersion");
        return 0;
    }
    // The two ways of switching the log on are recorded under separate names, so a test can tell
    // which was used.
    int FTL_DebugLogOnA() override {
        Record("FTL_DebugLogOnA");
        return 0;
    }
    int FTL_DebugLogOnB() override {
        Record("FTL_DebugLogOnB");
        return 0;
    }
    int FTL_DebugLogOff() override {
        Record("FTL_DebugLogOff");
        return 0;
    }

  private:
    // Locks for a single append. It must not be called with m_mutex already held, since std::mutex
    // is not recursive.
    void Record(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(name);
    }
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<FtlDownloadHandle> m_destroyed;
};

}  // namespace pelmo::test
