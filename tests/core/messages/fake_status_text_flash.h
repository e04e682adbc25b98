// A flash library that only knows status texts: FTL_GetStatusText answers
// from a map given at construction (a null value, or a code not in the map,
// gives null); every other operation fails with 1. Read-only after
// construction, so any number of threads may ask it at once.
#pragma once

#include <map>
#include <utility>

#include "core/platform_api/flash_library.h"

namespace pelmo::test {

class FakeStatusTextFlash : public FlashLibrary {
  public:
    explicit FakeStatusTextFlash(std::map<int32_t, const char*> texts)
        : m_texts(std::move(texts)) {}

    const char* FTL_GetStatusText(int32_t code) override {
        auto it = m_texts.find(code);
        return it == m_texts.end() ? nullptr : it->second;
    }

    int FTL_CreateDAHandle(FtlDaHandle*) override { return 1; }
    int FTL_CreateDownloadHandle(FtlDownloadHandle*) override { return 1; }
    int FTL_CreateReadbackHandle(FtlReadbackHandle*) override { return 1; }
    int FTL_CreateAuthHandle(FtlAuthHandle*) override { return 1; }
    int FTL_DestroyDownloadHandle(FtlDownloadHandle) override { return 1; }
    int FTL_LoadDAFile(FtlDaHandle, const char*, int, int) override { return 1; }
    int FTL_LoadAuthFile(FtlAuthHandle, const char*) override { return 1; }
    int FTL_GetDAInfo(FtlDaHandle, DaInfo*) override { return 1; }
    int FTL_SetRemoteFileCallbacks(FtlDownloadHandle, RemoteFileLengthCallback,
                                   RemoteFileReadCallback, RemoteFileReadPartCallback,
                                   void*) override {
        return 1;
    }
    int FTL_SetRegionAttribute(FtlDownloadHandle, const char*, uint32_t) override { return 1; }
    int FTL_ApplyRegionAttributes(FtlDownloadHandle) override { return 1; }
    int FTL_LoadScatter(FtlDownloadHandle, const char*, const char*) override { return 1; }
    int FTL_GetRegionCount(FtlDownloadHandle, uint32_t*) override { return 1; }
    int FTL_GetRegionInfo(FtlDownloadHandle, uint32_t, RegionInfo*) override { return 1; }
    int FTL_GetAllRegionInfo(FtlDownloadHandle, RegionInfo*, uint32_t, uint32_t*) override {
        return 1;
    }
    int FTL_SetRegionFile(FtlDownloadHandle, uint32_t, const char*) override { return 1; }
    int FTL_EnableRegion(FtlDownloadHandle, uint32_t, int) override { return 1; }
    int FTL_FinalizeDownloadHandle(FtlDownloadHandle, int) override { return 1; }
    int FTL_ClearReadbackList(FtlReadbackHandle) override { return 1; }
    int FTL_AppendReadbackItem(FtlReadbackHandle, uint32_t, uint32_t, uint32_t, uint8_t*,
                               uint32_t) override {
        return 1;
    }
    int FTL_SetReadbackItemParamA(FtlReadbackHandle, uint32_t, uint32_t) override { return 1; }
    int FTL_SetReadbackItemParamB(FtlReadbackHandle, uint32_t, uint32_t) override { return 1; }
    int FTL_SetReadbackItemParamC(FtlReadbackHandle, uint32_t, uint32_t) override { return 1; }
    int RB_SetNANDInfo(FtlReadbackHandle, uint32_t, uint32_t) override { return 1; }
    int FTL_GetReadbackItemCount(FtlReadbackHandle, uint32_t*) override { return 1; }
    int FTL_GetReadbackItems(FtlReadbackHandle, ReadbackItemInfo*, uint32_t) override { return 1; }
    int FTL_ConnectTarget(uint8_t, const ConnectArg*, ConnectResult*, int,
                          const std::atomic<int32_t>*, FtlConnection*, int) override {
        return 1;
    }
    int FTL_GetBatteryVoltage(FtlConnection, int, uint32_t*) override { return 1; }
    int FTL_SetReadPosition(FtlConnection, uint32_t, int) override { return 1; }
    int FTL_ReadIdBlock(FtlConnection, IdBlockRequest*) override { return 1; }
    int FTL_Readback(FtlConnection, const ReadbackArg*, uint8_t*) override { return 1; }
    int FTL_Format(FtlConnection, const FormatArg*, FormatResult*) override { return 1; }
    int FTL_Download(FtlConnection, const DownloadArg*, uint8_t*) override { return 1; }
    int FTL_WriteMemory(FtlConnection, const WriteArg*) override { return 1; }
    int FTL_StartHighSpeedSwitch(FtlConnection*, int) override { return 1; }
    int FTL_SwitchComPort(FtlConnection*, uint16_t) override { return 1; }
    int FTL_RebootTarget(FtlConnection, const RebootArg*) override { return 1; }
    int FTL_DisconnectTarget(FtlConnection*) override { return 1; }
    int FTL_GetLibraryVersion(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override { return 1; }
    int FTL_DebugLogOnA() override { return 1; }
    int FTL_DebugLogOnB() override { return 1; }
    int FTL_DebugLogOff() override { return 1; }

  private:
    std::map<int32_t, const char*> m_texts;
};

}  // namespace pelmo::test
