// Our flash and boot-ROM library: handles, scatter files and region tables
// in memory, and every target operation over the link protocol on a serial
// device found through the device registry.
#pragma once

#include <memory>
#include <string>

#include "core/platform_api/flash_library.h"
#include "platform/flashlib/debug_log.h"
#include "platform/flashlib/download_handle.h"
#include "platform/flashlib/handle_table.h"
#include "platform/flashlib/readback_list.h"
#include "platform/flashlib/target_connection.h"

namespace pelmo::flashlib {

struct SerialFlashLibraryConfig {
    // Device-registry folder that maps COM numbers to device paths; empty:
    // registry::DefaultRegistryFolder().
    std::string registryFolder;
    LinkConfig link;
    // File of FTL_DebugLogOnA; empty: the debug-log switches log nothing.
    std::string debugLogPath;
};

// A loaded file and the number of connects running with it: a reload
// while one runs is refused with 5005.
template <class Content>
struct LoadedFile {
    std::mutex mutex;
    std::shared_ptr<const Content> content;
    int users = 0;
};

class SerialFlashLibrary : public FlashLibrary {
  public:
    explicit SerialFlashLibrary(SerialFlashLibraryConfig config);
    ~SerialFlashLibrary() override;

    int FTL_CreateDAHandle(FtlDaHandle* out) override;
    int FTL_CreateDownloadHandle(FtlDownloadHandle* out) override;
    int FTL_CreateReadbackHandle(FtlReadbackHandle* out) override;
    int FTL_CreateAuthHandle(FtlAuthHandle* out) override;
    int FTL_DestroyDownloadHandle(FtlDownloadHandle handle) override;

    // `validate` and `fastMode` are accepted as given: a DA file is always
    // checked in full (magic, format version, version text, length, CRC).
    int FTL_LoadDAFile(FtlDaHandle da, const char* path, int validate, int fastMode) override;
    int FTL_LoadAuthFile(FtlAuthHandle auth, const char* path) override;
    int FTL_GetDAInfo(FtlDaHandle da, DaInfo* info) override;

    int FTL_SetRemoteFileCallbacks(FtlDownloadHandle dl, RemoteFileLengthCallback length,
                                   RemoteFileReadCallback read, RemoteFileReadPartCallback readPart,
                                   void* arg) override;
    int FTL_SetRegionAttribute(FtlDownloadHandle dl, const char* regionName,
                               uint32_t attribute) override;
    int FTL_ApplyRegionAttributes(FtlDownloadHandle dl) override;
    // 5044 when the file cannot be read, 5011 when it is malformed (see
    // docs/scatter-format.md); the previous table stays then.
    int FTL_LoadScatter(FtlDownloadHandle dl, const char* scatterPath,
                        const char* chipName) override;
    int FTL_GetRegionCount(FtlDownloadHandle dl, uint32_t* count) override;
    int FTL_GetRegionInfo(FtlDownloadHandle dl, uint32_t index, RegionInfo* info) override;
    int FTL_GetAllRegionInfo(FtlDownloadHandle dl, RegionInfo* infos, uint32_t maxCount,
                             uint32_t* count) override;
    int FTL_SetRegionFile(FtlDownloadHandle dl, uint32_t index, const char* file) override;
    int FTL_EnableRegion(FtlDownloadHandle dl, uint32_t index, int enable) override;
    int FTL_FinalizeDownloadHandle(FtlDownloadHandle dl, int option) override;

    int FTL_ClearReadbackList(FtlReadbackHandle rb) override;
    int FTL_AppendReadbackItem(FtlReadbackHandle rb, uint32_t addressLow, uint32_t addressHigh,
                               uint32_t length, uint8_t* buffer, uint32_t bufferLength) override;
    int FTL_SetReadbackItemParamA(FtlReadbackHandle rb, uint32_t index, uint32_t value) override;
    int FTL_SetReadbackItemParamB(FtlReadbackHandle rb, uint32_t index, uint32_t value) override;
    int FTL_SetReadbackItemParamC(FtlReadbackHandle rb, uint32_t index, uint32_t value) override;
    int RB_SetNANDInfo(FtlReadbackHandle rb, uint32_t pageSize, uint32_t spareSize) override;
    int FTL_GetReadbackItemCount(FtlReadbackHandle rb, uint32_t* count) override;
    int FTL_GetReadbackItems(FtlReadbackHandle rb, ReadbackItemInfo* items,
                             uint32_t count) override;

    int FTL_ConnectTarget(uint8_t comPort, const ConnectArg* arg, ConnectResult* result,
                          int reserved, const std::atomic<int32_t>* stopFlag,
                          FtlConnection* connection, int storageCode) override;
    int FTL_GetBatteryVoltage(FtlConnection conn, int reserved, uint32_t* millivolts) override;
    int FTL_SetReadPosition(FtlConnection conn, uint32_t position, int reserved) override;
    int FTL_ReadIdBlock(FtlConnection conn, IdBlockRequest* request) override;
    int FTL_ReadChipId(FtlConnection conn, uint8_t* chipId, uint32_t length) override;
    int FTL_Readback(FtlConnection conn, const ReadbackArg* arg, uint8_t* result) override;
    int FTL_Format(FtlConnection conn, const FormatArg* arg, FormatResult* result) override;
    // Writes every enabled region that has data and is not "__NODL_", in
    // table order; each is verified by the handset's checksum of its flash
    // (3021 on a difference). 5010 when there is nothing to write.
    int FTL_Download(FtlConnection conn, const DownloadArg* arg, uint8_t* result) override;
    int FTL_GetDownloadTally(FtlConnection conn, uint64_t* keptBytes) override;
    int FTL_WriteMemory(FtlConnection conn, const WriteArg* arg) override;
    int FTL_StartHighSpeedSwitch(FtlConnection* conn, int enable) override;
    int FTL_SwitchComPort(FtlConnection* conn, uint16_t newPort) override;
    int FTL_RebootTarget(FtlConnection conn, const RebootArg* arg) override;
    int FTL_DisconnectTarget(FtlConnection* conn) override;

    const char* FTL_GetStatusText(int32_t code) override;
    // The build's version (four fields).
    int FTL_GetLibraryVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                              uint32_t* revision) override;
    // A: operation lines into the debug-log file; B: also every exchange's
    // outcome. Off closes the file.
    int FTL_DebugLogOnA() override;
    int FTL_DebugLogOnB() override;
    int FTL_DebugLogOff() override;

  private:
    using DaFile = LoadedFile<DaImage>;
    using AuthFile = LoadedFile<std::string>;

    std::shared_ptr<TargetConnection> Connection(FtlConnection conn) const;
    int SetParam(FtlReadbackHandle rb, uint32_t index, ReadbackList::Param param, uint32_t value);
    std::string DevicePath(uint16_t comPort) const;

    const SerialFlashLibraryConfig m_config;
    DebugLog m_log;
    HandleTable<FtlDaTag, DaFile> m_da;
    HandleTable<FtlAuthTag, AuthFile> m_auth;
    HandleTable<FtlDownloadTag, DownloadHandle> m_download;
    HandleTable<FtlReadbackTag, ReadbackList> m_readback;
    HandleTable<FtlConnectionTag, TargetConnection> m_connections;
};

// The library as the platform record holds it.
std::unique_ptr<FlashLibrary> MakeSerialFlashLibrary(SerialFlashLibraryConfig config);

}  // namespace pelmo::flashlib
