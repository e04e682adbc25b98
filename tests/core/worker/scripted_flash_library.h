// A flash library whose connect and load results come from a script and
// which records the calls that matter to the connect stage and the port
// searches. Every other operation succeeds and does nothing.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/platform_api/flash_library.h"

namespace pelmo::test {

class ScriptedFlashLibrary : public FlashLibrary {
  public:
    struct ConnectCall {
        uint8_t comPort;
        const std::atomic<int32_t>* stopFlag;
        int storageCode;
    };

    // Results of successive connects; once used up, `connectDefault`.
    std::deque<int> connectResults;
    int connectDefault = 0;
    std::vector<ConnectCall> connectCalls;

    int loadAuthResult = 0;
    int loadDaResult = 0;
    std::vector<std::string> loadedPaths;
    std::vector<std::pair<int, int>> daFlags;

    std::function<void()> onStartHighSpeedSwitch;
    int highSpeedSwitches = 0;

    int FTL_ConnectTarget(uint8_t comPort, const ConnectArg*, ConnectResult*, int,
                          const std::atomic<int32_t>* stopFlag, FtlConnection* connection,
                          int storageCode) override {
        connectCalls.push_back({comPort, stopFlag, storageCode});
        int result = connectDefault;
        if (!connectResults.empty()) {
            result = connectResults.front();
            connectResults.pop_front();
        }
        if (result == 0) *connection = reinterpret_cast<FtlConnection>(&m_connection);
        return result;
    }
    int FTL_LoadAuthFile(FtlAuthHandle, const char* path) override {
        loadedPaths.emplace_back(path);
        return loadAuthResult;
    }
    int FTL_LoadDAFile(FtlDaHandle, const char* path, int validate, int fastMode) override {
        loadedPaths.emplace_back(path);
        daFlags.emplace_back(validate, fastMode);
        return loadDaResult;
    }
    int FTL_StartHighSpeedSwitch(FtlConnection*, int) override {
        ++highSpeedSwitches;
        if (onStartHighSpeedSwitch) onStartHighSpeedSwitch();
        return 0;
    }

    int FTL_CreateDAHandle(FtlDaHandle*) override { return 0; }
    int FTL_CreateDownloadHandle(FtlDownloadHandle*) override { return 0; }
    int FTL_CreateReadbackHandle(FtlReadbackHandle*) override { return 0; }
    int FTL_CreateAuthHandle(FtlAuthHandle*) override { return 0; }
    int FTL_DestroyDownloadHandle(FtlDownloadHandle) override { return 0; }
    int FTL_GetDAInfo(FtlDaHandle, DaInfo*) override { return 0; }
    int FTL_SetRemoteFileCallbacks(FtlDownloadHandle, RemoteFileLengthCallback,
                                   RemoteFileReadCallback, RemoteFileReadPartCallback,
                                   void*) override {
        return 0;
    }
    int FTL_SetRegionAttribute(FtlDownloadHandle, const char*, uint32_t) override { return 0; }
    int FTL_ApplyRegionAttributes(FtlDownloadHandle) override { return 0; }
    int FTL_LoadScatter(FtlDownloadHandle, const char*, const char*) override { return 0; }
    int FTL_GetRegionCount(FtlDownloadHandle, uint32_t*) override { return 0; }
    int FTL_GetRegionInfo(FtlDownloadHandle, uint32_t, RegionInfo*) override { return 0; }
    int FTL_GetAllRegionInfo(FtlDownloadHandle, RegionInfo*, uint32_t, uint32_t*) override {
        return 0;
    }
    int FTL_SetRegionFile(FtlDownloadHandle, uint32_t, const char*) override { return 0; }
    int FTL_EnableRegion(FtlDownloadHandle, uint32_t, int) override { return 0; }
    int FTL_FinalizeDownloadHandle(FtlDownloadHandle, int) override { return 0; }
    int FTL_ClearReadbackList(FtlReadbackHandle) override { return 0; }
    int FTL_AppendReadbackItem(FtlReadbackHandle, uint32_t, uint32_t, uint32_t, uint8_t*,
                               uint32_t) override {
        return 0;
    }
    int FTL_SetReadbackItemParamA(FtlReadbackHandle, uint32_t, uint32_t) override { return 0; }
    int FTL_SetReadbackItemParamB(FtlReadbackHandle, uint32_t, uint32_t) override { return 0; }
    int FTL_SetReadbackItemParamC(FtlReadbackHandle, uint32_t, uint32_t) override { return 0; }
    int RB_SetNANDInfo(FtlReadbackHandle, uint32_t, uint32_t) override { return 0; }
    int FTL_GetReadbackItemCount(FtlReadbackHandle, uint32_t*) override { return 0; }
    int FTL_GetReadbackItems(FtlReadbackHandle, ReadbackItemInfo*, uint32_t) override { return 0; }
    int FTL_GetBatteryVoltage(FtlConnection, int, uint32_t*) override { return 0; }
    int FTL_SetReadPosition(FtlConnection, uint32_t, int) override { return 0; }
    int FTL_ReadIdBlock(FtlConnection, IdBlockRequest*) override { return 0; }
    int FTL_Readback(FtlConnection, const ReadbackArg*, uint8_t*) override { return 0; }
    int FTL_Format(FtlConnection, const FormatArg*, FormatResult*) override { return 0; }
    int FTL_Download(FtlConnection, const DownloadArg*, uint8_t*) override { return 0; }
    int FTL_WriteMemory(FtlConnection, const WriteArg*) override { return 0; }
    int FTL_SwitchComPort(FtlConnection*, uint16_t) override { return 0; }
    int FTL_RebootTarget(FtlConnection, const RebootArg*) override { return 0; }
    int FTL_DisconnectTarget(FtlConnection* conn) override {
        if (conn) *conn = nullptr;
        return 0;
    }
    const char* FTL_GetStatusText(int32_t) override { return nullptr; }
    int FTL_GetLibraryVersion(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override { return 0; }
    int FTL_DebugLogOnA() override { return 0; }
    int FTL_DebugLogOnB() override { return 0; }
    int FTL_DebugLogOff() override { return 0; }

  private:
    int m_connection = 0;
};

}  // namespace pelmo::test
