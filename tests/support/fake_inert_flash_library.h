// A flash library that does nothing: every operation returns the one status
// given at construction (0 by default) and FTL_GetStatusText knows no text.
// Tests derive from it and override only the operations they script or
// record. Holds no state of its own, so any number of threads may call it.
#pragma once

#include "core/platform_api/flash_library.h"

namespace pelmo::test {

// Answers the whole flash library interface with one fixed status, so a test can run code against
// a library that uniformly succeeds or uniformly fails. Arguments are ignored, nothing is written
// through pointers and no call is recorded, unlike in FakeFlashLibrary. A derived class replaces
// the operations whose output or order matters and inherits the rest. Because the status cannot
// change after construction, the calls need no lock; a derived class that adds state must guard it
// itself.
class FakeInertFlashLibrary : public FlashLibrary {
  public:
    // For example, a result of 5 makes a connect, a download and the final disconnect all return
    // 5. To fail at one step only, keep 0 and override that step.
    explicit FakeInertFlashLibrary(int result = 0) : m_result(result) {}

    // Independent of m_result: even when operations fail, the caller gets null instead of a text.
    const char* FTL_GetStatusText(int32_t) override { return nullptr; }

    // A result of 0 still leaves the handle unset, so code that checks the handle itself needs an
    // override here.
    int FTL_CreateDAHandle(FtlDaHandle*) override { return m_result; }
    int FTL_CreateDownloadHandle(FtlDownloadHandle*) override { return m_result; }
    int FTL_CreateReadbackHandle(FtlReadbackHandle*) override { return m_result; }
    int FTL_CreateAuthHandle(FtlAuthHandle*) override { return m_result; }
    // A non-zero result reaches clean-up calls too, which shows how the code under test copes when
    // releasing a handle fails.
    int FTL_DestroyDownloadHandle(FtlDownloadHandle) override { return m_result; }
    int FTL_LoadDAFile(FtlDaHandle, const char*, int, int) override { return m_result; }
    int FTL_LoadAuthFile(FtlAuthHandle, const char*) override { return m_result; }
    int FTL_GetDAInfo(FtlDaHandle, DaInfo*) override { return m_result; }
    // The callbacks are dropped, so neither the length nor the read callback ever runs.
    int FTL_SetRemoteFileCallbacks(FtlDownloadHandle, RemoteFileLengthCallback,
                                   RemoteFileReadCallback, RemoteFileReadPartCallback,
                                   void*) override {
        return m_result;
    }
    int FTL_SetRegionAttribute(FtlDownloadHandle, const char*, uint32_t) override {
        return m_result;
    }
    int FTL_ApplyRegionAttributes(FtlDownloadHandle) override { return m_result; }
    int FTL_LoadScatter(FtlDownloadHandle, const char*, const char*) override { return m_result; }
    // The count is not written, so a loop over the regions depends on the value the caller put
    // there first.
    int FTL_GetRegionCount(FtlDownloadHandle, uint32_t*) override { return m_result; }
    int FTL_GetRegionInfo(FtlDownloadHandle, uint32_t, RegionInfo*) override { return m_result; }
    int FTL_GetAllRegionInfo(FtlDownloadHandle, RegionInfo*, uint32_t, uint32_t*) override {
        return m_result;
    }
    int FTL_SetRegionFile(FtlDownloadHandle, uint32_t, const char*) override { return m_result; }
    int FTL_EnableRegion(FtlDownloadHandle, uint32_t, int) override { return m_result; }
    int FTL_FinalizeDownloadHandle(FtlDownloadHandle, int) override { return m_result; }
    int FTL_ClearReadbackList(FtlReadbackHandle) override { return m_result; }
    int FTL_AppendReadbackItem(FtlReadbackHandle, uint32_t, uint32_t, uint32_t, uint8_t*,
                               uint32_t) override {
        return m_result;
    }
    int FTL_SetReadbackItemParamA(FtlReadbackHandle, uint32_t, uint32_t) override {
        return m_result;
    }
    int FTL_SetReadbackItemParamB(FtlReadbackHandle, uint32_t, uint32_t) override {
        return m_result;
    }
    int FTL_SetReadbackItemParamC(FtlReadbackHandle, uint32_t, uint32_t) override {
        return m_result;
    }
    int RB_SetNANDInfo(FtlReadbackHandle, uint32_t, uint32_t) override { return m_result; }
    int FTL_GetReadbackItemCount(FtlReadbackHandle, uint32_t*) override { return m_result; }
    int FTL_GetReadbackItems(FtlReadbackHandle, ReadbackItemInfo*, uint32_t) override {
        return m_result;
    }
    // Comes back immediately: there is no waiting and the atomic is not read. On 0 the caller
    // believes it is connected although its connection was not set.
    int FTL_ConnectTarget(uint8_t, const ConnectArg*, ConnectResult*, int,
                          const std::atomic<int32_t>*, FtlConnection*, int) override {
        return m_result;
    }
    int FTL_GetBatteryVoltage(FtlConnection, int, uint32_t*) override { return m_result; }
    int FTL_SetReadPosition(FtlConnection, uint32_t, int) override { return m_result; }
    int FTL_ReadIdBlock(FtlConnection, IdBlockRequest*) override { return m_result; }
    // The buffer is left untouched, even on 0; a test that compares chip ids must override this or
    // fill the buffer beforehand.
    int FTL_ReadChipId(FtlConnection, uint8_t*, uint32_t) override { return m_result; }
    int FTL_Readback(FtlConnection, const ReadbackArg*, uint8_t*) override { return m_result; }
    int FTL_Format(FtlConnection, const FormatArg*, FormatResult*) override { return m_result; }
    int FTL_Download(FtlConnection, const DownloadArg*, uint8_t*) override { return m_result; }
    int FTL_WriteMemory(FtlConnection, const WriteArg*) override { return m_result; }
    int FTL_StartHighSpeedSwitch(FtlConnection*, int) override { return m_result; }
    int FTL_SwitchComPort(FtlConnection*, uint16_t) override { return m_result; }
    int FTL_RebootTarget(FtlConnection, const RebootArg*) override { return m_result; }
    int FTL_DisconnectTarget(FtlConnection*) override { return m_result; }
    // With a result of 0 the four numbers still hold the caller's own values.
    int FTL_GetLibraryVersion(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {
        return m_result;
    }
    int FTL_DebugLogOnA() override { return m_result; }
    int FTL_DebugLogOnB() override { return m_result; }
    int FTL_DebugLogOff() override { return m_result; }

  private:
    // Const, so threads can read it without synchronisation; it also means that one object cannot
    // be assigned to another.
    const int m_result;
};

}  // namespace pelmo::test
