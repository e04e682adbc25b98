#include "platform/flashlib/serial_flash_library.h"

#include <cstring>

#include "platform/eboot/device_registry.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/status_codes.h"
#include "platform/flashlib/status_text.h"

#ifndef PELMO_VERSION_MAJOR
#error "pelmo_core defines the build version"
#endif

namespace pelmo::flashlib {
namespace {

// Largest nLength that FTL_ReadIdBlock accepts: 4096 passes, 4097 is refused.
constexpr uint32_t kMaxIdBlock = 4096;

// Marks a loaded file in use for the life of a connect.
template <class Content>
class FileUse {
  public:
    FileUse() = default;
    // A copy would lower the user count a second time for a single Take.
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
    ~FileUse() {
        // m_file is set only by a successful Take, so a failed or unused object gives nothing
        // back.
        if (m_file) {
            std::lock_guard lock(m_file->mutex);
            --m_file->users;
        }
    }
    // False when nothing is loaded.
    bool Take(std::shared_ptr<LoadedFile<Content>> file) {
        // The content test and the count go under one lock, so Install cannot slip in between
        // them. Call Take at most once per object: a second success would raise a count that the
        // destructor lowers only once.
        std::lock_guard lock(file->mutex);
        if (!file->content) return false;
        ++file->users;
        m_content = file->content;
        // Comes last because the lock still refers to the mutex inside this object; the move keeps
        // the object alive through m_file.
        m_file = std::move(file);
        return true;
    }
    // Null until Take has succeeded.
    const std::shared_ptr<const Content>& content() const { return m_content; }

  private:
    std::shared_ptr<LoadedFile<Content>> m_file;
    std::shared_ptr<const Content> m_content;
};

// Installs freshly read content unless a connect uses the handle.
template <class Content>
int Install(LoadedFile<Content>& file, std::shared_ptr<const Content> content) {
    // The user count is tested and the content replaced under the same lock, so a connect either
    // starts first and blocks the reload or starts later and sees the new content.
    std::lock_guard lock(file.mutex);
    if (file.users > 0) return status::kHandleBusy;
    file.content = std::move(content);
    return status::kOk;
}

// The answer may be outdated as soon as the lock is released. It serves as an early refusal before
// a file is read; Install makes the binding check.
template <class Content>
bool Busy(LoadedFile<Content>& file) {
    std::lock_guard lock(file.mutex);
    return file.users > 0;
}

}  // namespace

// The log path is read from m_config because `config` has already been moved from. This relies on
// m_config being declared before m_log.
SerialFlashLibrary::SerialFlashLibrary(SerialFlashLibraryConfig config)
    : m_config(std::move(config)), m_log(m_config.debugLogPath) {}

// Members are destroyed in reverse order of declaration, so the connection table lets go of its
// targets before m_log and m_config, with which they were constructed.
SerialFlashLibrary::~SerialFlashLibrary() = default;

std::unique_ptr<FlashLibrary> MakeSerialFlashLibrary(SerialFlashLibraryConfig config) {
    return std::make_unique<SerialFlashLibrary>(std::move(config));
}

// ---- Handles ----------------------------------------------------------------

int SerialFlashLibrary::FTL_CreateDAHandle(FtlDaHandle* out) {
    // Only a null `out` is refused before the table is touched. When Create yields a null handle,
    // that null is still stored in *out and reported as out of memory. The other three create
    // calls work the same way.
    if (!out) return status::kInvalidArgument;
    *out = m_da.Create();
    return *out ? status::kOk : status::kOutOfMemory;
}

int SerialFlashLibrary::FTL_CreateDownloadHandle(FtlDownloadHandle* out) {
    if (!out) return status::kInvalidArgument;
    *out = m_download.Create();
    return *out ? status::kOk : status::kOutOfMemory;
}

int SerialFlashLibrary::FTL_CreateReadbackHandle(FtlReadbackHandle* out) {
    if (!out) return status::kInvalidArgument;
    *out = m_readback.Create();
    return *out ? status::kOk : status::kOutOfMemory;
}

int SerialFlashLibrary::FTL_CreateAuthHandle(FtlAuthHandle* out) {
    if (!out) return status::kInvalidArgument;
    *out = m_auth.Create();
    return *out ? status::kOk : status::kOutOfMemory;
}

int SerialFlashLibrary::FTL_DestroyDownloadHandle(FtlDownloadHandle handle) {
    // Only download handles have a destroy call here; an unknown handle is reported, not ignored.
    return m_download.Remove(handle) ? status::kOk : status::kInvalidHandle;
}

int SerialFlashLibrary::FTL_LoadDAFile(FtlDaHandle da, const char* path, int validate,
                                       int fastMode) {
    auto file = m_da.Find(da);
    if (!file) return status::kInvalidHandle;
    if (!path) return status::kInvalidArgument;
    // Saves reading the file when a connect already uses the handle.
    if (Busy(*file)) return status::kHandleBusy;
    // The file is read into a new image, so a refused file leaves the earlier content in place.
    auto image = std::make_shared<DaImage>();
    if (int rc = ReadDaFile(path, *image); rc != status::kOk) {
        m_log.Line("DA file %s refused: %d", path, rc);
        return rc;
    }
    // Checks for users again, since a connect may have started during the read. The template
    // argument is spelled out because a pointer to a non-const image does not match the const
    // parameter by deduction.
    if (int rc = Install<DaImage>(*file, image); rc != status::kOk) return rc;
    m_log.Line("DA file %s loaded: version %s, %u bytes (validate %d, fast %d)", path,
               image->version.c_str(), image->payloadLength, validate, fastMode);
    return status::kOk;
}

// Follows the same steps as FTL_LoadDAFile: early busy check, read into a local object, then
// Install under the lock.
int SerialFlashLibrary::FTL_LoadAuthFile(FtlAuthHandle auth, const char* path) {
    auto file = m_auth.Find(auth);
    if (!file) return status::kInvalidHandle;
    if (!path) return status::kInvalidArgument;
    if (Busy(*file)) return status::kHandleBusy;
    AuthKey key;
    if (int rc = ReadAuthFile(path, key); rc != status::kOk) {
        m_log.Line("authentication file %s refused: %d", path, rc);
        return rc;
    }
    // Only the key id is kept; the rest of the key goes away when this call returns.
    auto keyId = std::make_shared<const std::string>(std::move(key.keyId));
    if (int rc = Install<std::string>(*file, keyId); rc != status::kOk) return rc;
    m_log.Line("authentication file %s loaded", path);
    return status::kOk;
}

int SerialFlashLibrary::FTL_GetDAInfo(FtlDaHandle da, DaInfo* info) {
    auto file = m_da.Find(da);
    if (!file) return status::kInvalidHandle;
    if (!info) return status::kInvalidArgument;
    // The pointer is copied under the lock and used after it. A reload meanwhile swaps the
    // handle's content but cannot free this image.
    std::shared_ptr<const DaImage> image;
    {
        std::lock_guard lock(file->mutex);
        image = file->content;
    }
    if (!image) return status::kAuthNotReady;
    *info = DaInfo{};
    // Copies at most one byte less than the field holds, so a long version text is cut. The
    // terminator comes from the cleared DaInfo, not from this copy.
    std::memcpy(info->strVersion, image->version.data(),
                std::min(image->version.size(), sizeof(info->strVersion) - 1));
    info->nImageLength = image->payloadLength;
    return status::kOk;
}

// ---- Download handles -------------------------------------------------------

int SerialFlashLibrary::FTL_SetRemoteFileCallbacks(FtlDownloadHandle dl,
                                                   RemoteFileLengthCallback length,
                                                   RemoteFileReadCallback read,
                                                   RemoteFileReadPartCallback readPart, void* arg) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    // The three callbacks and their argument are handed over as one value. Null callbacks are not
    // refused at this level.
    handle->SetRemoteFileCallbacks({length, read, readPart, arg});
    return status::kOk;
}

int SerialFlashLibrary::FTL_SetRegionAttribute(FtlDownloadHandle dl, const char* regionName,
                                               uint32_t attribute) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    // The region is addressed by name here, while the file and enable calls use an index.
    if (!regionName) return status::kInvalidArgument;
    return handle->SetRegionAttribute(regionName, attribute);
}

int SerialFlashLibrary::FTL_ApplyRegionAttributes(FtlDownloadHandle dl) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    return handle->ApplyRegionAttributes();
}

int SerialFlashLibrary::FTL_LoadScatter(FtlDownloadHandle dl, const char* scatterPath,
                                        const char* chipName) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    if (!scatterPath) return status::kInvalidArgument;
    // A null chip name is allowed and becomes an empty string.
    int rc = handle->LoadScatter(scatterPath, chipName ? chipName : "");
    // Logged for failures too. The count is then that of the table the handle still has, as a
    // failed load keeps the previous one.
    m_log.Line("scatter %s for %s: %d, %u regions", scatterPath, chipName ? chipName : "-", rc,
               handle->RegionCount());
    return rc;
}

int SerialFlashLibrary::FTL_GetRegionCount(FtlDownloadHandle dl, uint32_t* count) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    if (!count) return status::kInvalidArgument;
    *count = handle->RegionCount();
    return status::kOk;
}

int SerialFlashLibrary::FTL_GetRegionInfo(FtlDownloadHandle dl, uint32_t index, RegionInfo* info) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    if (!info) return status::kInvalidArgument;
    // The index is not checked here; the handle's own status is returned.
    return handle->GetRegionInfo(index, *info);
}

int SerialFlashLibrary::FTL_GetAllRegionInfo(FtlDownloadHandle dl, RegionInfo* infos,
                                             uint32_t maxCount, uint32_t* count) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    // A null `infos` is accepted together with maxCount 0, and *count is still written in that
    // case.
    if (!count || (!infos && maxCount > 0)) return status::kInvalidArgument;
    *count = handle->GetAllRegionInfo(infos, maxCount);
    return status::kOk;
}

int SerialFlashLibrary::FTL_SetRegionFile(FtlDownloadHandle dl, uint32_t index, const char* file) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    // A null and an empty name give the same status, and neither reaches the handle, so this call
    // cannot be used to clear a binding.
    if (!file || !*file) return status::kEmptyFileName;
    int rc = handle->SetRegionFile(index, file);
    // Remote names may carry credentials in a URL: only local paths are logged.
    RegionInfo info;
    // The region is read back after binding so that the log can show its name and length in place
    // of the file name.
    if (rc == status::kOk && handle->GetRegionInfo(index, info) == status::kOk)
        m_log.Line("region %s: %llu bytes bound", info.strName,
                   static_cast<unsigned long long>(info.nImageLength));
    else
        m_log.Line("region %u: file not bound: %d", index, rc);
    // The result is that of the binding alone; the lookup for the log does not change it.
    return rc;
}

int SerialFlashLibrary::FTL_EnableRegion(FtlDownloadHandle dl, uint32_t index, int enable) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    // Any nonzero value enables the region.
    return handle->EnableRegion(index, enable != 0);
}

// `option` is only written to the log and does not affect the result.
int SerialFlashLibrary::FTL_FinalizeDownloadHandle(FtlDownloadHandle dl, int option) {
    auto handle = m_download.Find(dl);
    if (!handle) return status::kInvalidHandle;
    int rc = handle->Finalize();
    m_log.Line("download handle finalized (option %d): %d", option, rc);
    return rc;
}

// ---- Readback handles -------------------------------------------------------

int SerialFlashLibrary::FTL_ClearReadbackList(FtlReadbackHandle rb) {
    auto list = m_readback.Find(rb);
    if (!list) return status::kInvalidHandle;
    list->Clear();
    return status::kOk;
}

int SerialFlashLibrary::FTL_AppendReadbackItem(FtlReadbackHandle rb, uint32_t addressLow,
                                               uint32_t addressHigh, uint32_t length,
                                               uint8_t* buffer, uint32_t bufferLength) {
    auto list = m_readback.Find(rb);
    if (!list) return status::kInvalidHandle;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 0x1 and low 0xA4000000 give 0x1A4000000.
    uint64_t address = uint64_t(addressHigh) << 32 | addressLow;
    return list->Append(address, length, buffer, bufferLength);
}

// Shared path of the three FTL_SetReadbackItemParam calls, which differ only in the Param they
// pass. The index is left for the list to judge.
int SerialFlashLibrary::SetParam(FtlReadbackHandle rb, uint32_t index, ReadbackList::Param param,
                                 uint32_t value) {
    auto list = m_readback.Find(rb);
    if (!list) return status::kInvalidHandle;
    return list->SetParam(index, param, value);
}

int SerialFlashLibrary::FTL_SetReadbackItemParamA(FtlReadbackHandle rb, uint32_t index,
                                                  uint32_t value) {
    return SetParam(rb, index, ReadbackList::Param::kA, value);
}

int SerialFlashLibrary::FTL_SetReadbackItemParamB(FtlReadbackHandle rb, uint32_t index,
                                                  uint32_t value) {
    return SetParam(rb, index, ReadbackList::Param::kB, value);
}

int SerialFlashLibrary::FTL_SetReadbackItemParamC(FtlReadbackHandle rb, uint32_t index,
                                                  uint32_t value) {
    return SetParam(rb, index, ReadbackList::Param::kC, value);
}

int SerialFlashLibrary::RB_SetNANDInfo(FtlReadbackHandle rb, uint32_t pageSize,
                                       uint32_t spareSize) {
    auto list = m_readback.Find(rb);
    if (!list) return status::kInvalidHandle;
    // Both sizes are passed on unchecked and apply to the list, not to a single item.
    list->SetNandInfo(pageSize, spareSize);
    return status::kOk;
}

int SerialFlashLibrary::FTL_GetReadbackItemCount(FtlReadbackHandle rb, uint32_t* count) {
    auto list = m_readback.Find(rb);
    if (!list) return status::kInvalidHandle;
    if (!count) return status::kInvalidArgument;
    *count = list->Count();
    return status::kOk;
}

int SerialFlashLibrary::FTL_GetReadbackItems(FtlReadbackHandle rb, ReadbackItemInfo* items,
                                             uint32_t count) {
    auto list = m_readback.Find(rb);
    if (!list) return status::kInvalidHandle;
    // Null `items` is fine when no entries are asked for.
    if (!items && count > 0) return status::kInvalidArgument;
    // The caller states how many entries its array holds, normally after asking
    // FTL_GetReadbackItemCount.
    list->Items(items, count);
    return status::kOk;
}

// ---- Target operations ------------------------------------------------------

std::string SerialFlashLibrary::DevicePath(uint16_t comPort) const {
    // The folder is chosen on each call, so an empty setting follows whatever the default is at
    // that time.
    const std::string folder = m_config.registryFolder.empty() ? registry::DefaultRegistryFolder()
                                                               : m_config.registryFolder;
    // Callers treat an empty path as a COM number that is not registered.
    return registry::DevicePathOfCom(folder, comPort);
}

// Returns shared ownership, so a target stays alive until the running operation ends, even if
// FTL_DisconnectTarget removes it from the table meanwhile. Null means an unknown handle.
std::shared_ptr<TargetConnection> SerialFlashLibrary::Connection(FtlConnection conn) const {
    return m_connections.Find(conn);
}

int SerialFlashLibrary::FTL_ConnectTarget(uint8_t comPort, const ConnectArg* arg,
                                          ConnectResult* result, int /*reserved*/,
                                          const std::atomic<int32_t>* stopFlag,
                                          FtlConnection* connection, int storageCode) {
    // `result` is required here, unlike in the readback and download calls, where it may be null.
    if (!arg || !result || !connection) return status::kInvalidArgument;
    auto daFile = m_da.Find(arg->hDA);
    // Lives until this method returns, so every exit below gives the use count back. Once
    // connected, the files may be reloaded again.
    FileUse<DaImage> da;
    // An unknown handle and a handle with no file loaded give the same status. The authentication
    // file below is treated likewise.
    if (!daFile || !da.Take(daFile)) return status::kDaNotReady;
    auto authFile = m_auth.Find(arg->hAuth);
    FileUse<std::string> auth;
    if (!authFile || !auth.Take(authFile)) return status::kAuthNotReady;

    const std::string devicePath = DevicePath(comPort);
    if (devicePath.empty()) {
        m_log.Line("COM%u is not in the device registry", comPort);
        return status::kPortBusy;
    }
    // The target is held only by this call until it has connected, so no other caller can reach it
    // half set up.
    auto target = std::make_shared<TargetConnection>(m_config.link, m_log, stopFlag);
    ConnectInputs inputs;
    inputs.arg = arg;
    inputs.da = da.content();
    // Not null here, since Take succeeds only when content is loaded.
    inputs.keyId = *auth.content();
    inputs.comPort = comPort;
    inputs.storageCode = storageCode;
    // A failed connect may have got part of the way, so the target is closed before the error is
    // returned.
    if (int rc = target->Connect(devicePath, inputs, result); rc != status::kOk) {
        target->Close();
        return rc;
    }
    // The handle is made only after a successful connect. If the table has no room, the live
    // target is closed again, as nobody would hold a handle to do so. *connection is written only
    // on full success.
    FtlConnection handle = m_connections.Add(target);
    if (!handle) {
        target->Close();
        return status::kOutOfMemory;
    }
    *connection = handle;
    return status::kOk;
}

int SerialFlashLibrary::FTL_GetBatteryVoltage(FtlConnection conn, int /*reserved*/,
                                              uint32_t* millivolts) {
    auto target = Connection(conn);
    // The connection is checked before the other arguments, so a bad handle decides the status
    // even when the output pointer is null too. The other calls that take a connection by value
    // keep this order.
    if (!target) return status::kInvalidConnection;
    if (!millivolts) return status::kInvalidArgument;
    return target->BatteryVoltage(millivolts);
}

int SerialFlashLibrary::FTL_SetReadPosition(FtlConnection conn, uint32_t position,
                                            int /*reserved*/) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    return target->SetReadPosition(position);
}

int SerialFlashLibrary::FTL_ReadIdBlock(FtlConnection conn, IdBlockRequest* request) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!request) return status::kInvalidArgument;
    // The buffer is checked before the length, so a request with neither reports the missing
    // buffer.
    if (!request->pBuffer) return status::kNullBuffer;
    if (request->nLength == 0) return status::kZeroLength;
    if (request->nLength > kMaxIdBlock) return status::kInvalidArgument;
    return target->ReadIdBlock(request);
}

int SerialFlashLibrary::FTL_ReadChipId(FtlConnection conn, uint8_t* chipId, uint32_t length) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    // `length` is only compared, not passed on: the target is given just the pointer, so the
    // buffer must hold at least kChipIdLength bytes.
    if (!chipId || length < kChipIdLength) return status::kInvalidArgument;
    return target->ReadChipId(chipId);
}

int SerialFlashLibrary::FTL_Readback(FtlConnection conn, const ReadbackArg* arg, uint8_t* result) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!arg) return status::kInvalidArgument;
    auto list = m_readback.Find(arg->hReadback);
    if (!list) return status::kInvalidHandle;
    // Works on a copy of the list, so items appended or cleared during the transfer do not change
    // this run.
    std::vector<ReadbackItemInfo> items = list->Snapshot();
    if (items.empty()) return status::kReadbackListEmpty;
    int rc = target->Readback(items, *arg);
    // Optional outcome byte, 0 for success and 1 for failure. It is written only after the target
    // was asked, so the refusals above leave it untouched.
    if (result) *result = rc == status::kOk ? 0 : 1;
    return rc;
}

int SerialFlashLibrary::FTL_Format(FtlConnection conn, const FormatArg* arg, FormatResult* result) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!arg) return status::kInvalidArgument;
    if (arg->nLength == 0) return status::kZeroLength;
    // `result` goes on as given and may be null; only the length is checked here.
    return target->Format(*arg, result);
}

int SerialFlashLibrary::FTL_Download(FtlConnection conn, const DownloadArg* arg, uint8_t* result) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!arg) return status::kInvalidArgument;
    auto handle = m_download.Find(arg->hDownload);
    if (!handle) return status::kInvalidHandle;
    // The plan is taken once, and the empty check, the log line and the transfer all use it, so
    // they agree with each other.
    DownloadPlan plan = handle->Plan();
    if (plan.regions.empty()) return status::kNoRegions;
    m_log.Line("download of %zu regions, %llu bytes, to %s", plan.regions.size(),
               static_cast<unsigned long long>(plan.totalBytes), target->devicePath().c_str());
    int rc = target->Download(plan, *arg);
    // Same outcome byte as in FTL_Readback, also left alone when the call is refused early.
    if (result) *result = rc == status::kOk ? 0 : 1;
    return rc;
}

int SerialFlashLibrary::FTL_GetDownloadTally(FtlConnection conn, uint64_t* keptBytes) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!keptBytes) return status::kInvalidArgument;
    *keptBytes = target->LastDownload().keptBytes;
    return status::kOk;
}

// A container length of 0 means no limit. Otherwise the data may fill the container but not exceed
// it: 2048 bytes into 2048 pass, 4096 into 2048 give kWriteContainer.
int SerialFlashLibrary::FTL_WriteMemory(FtlConnection conn, const WriteArg* arg) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!arg) return status::kInvalidArgument;
    if (!arg->pBuffer) return status::kNullBuffer;
    if (arg->nBufferLength == 0) return status::kZeroLength;
    // The container is the area the write may touch.
    if (arg->nContainerLength != 0 && arg->nBufferLength > arg->nContainerLength)
        return status::kWriteContainer;
    return target->WriteMemory(*arg);
}

// Takes the handle by pointer but does not change it, so the caller goes on with the same
// connection.
int SerialFlashLibrary::FTL_StartHighSpeedSwitch(FtlConnection* conn, int enable) {
    if (!conn) return status::kInvalidArgument;
    auto target = Connection(*conn);
    if (!target) return status::kInvalidConnection;
    return target->StartHighSpeed(enable);
}

int SerialFlashLibrary::FTL_SwitchComPort(FtlConnection* conn, uint16_t newPort) {
    if (!conn) return status::kInvalidArgument;
    auto target = Connection(*conn);
    if (!target) return status::kInvalidConnection;
    // The new port is looked up before the target is involved, so an unregistered number leaves
    // the current connection as it was.
    const std::string devicePath = DevicePath(newPort);
    if (devicePath.empty()) {
        m_log.Line("COM%u is not in the device registry", newPort);
        return status::kPortNotOpened;
    }
    // The same target object moves to the new device, so the caller's handle stays valid.
    return target->SwitchTo(devicePath);
}

int SerialFlashLibrary::FTL_RebootTarget(FtlConnection conn, const RebootArg* arg) {
    auto target = Connection(conn);
    if (!target) return status::kInvalidConnection;
    if (!arg) return status::kInvalidArgument;
    return target->Reboot(*arg);
}

// Reports success in every case, including a null pointer or a handle the table does not know, so
// cleanup code can call it without checking first.
int SerialFlashLibrary::FTL_DisconnectTarget(FtlConnection* conn) {
    if (!conn) return status::kOk;
    // The handle leaves the table before the target is closed, so no later call can find a closing
    // target. The local pointer keeps the target alive until Close is done.
    if (auto target = m_connections.Remove(*conn)) target->Close();
    *conn = nullptr;
    return status::kOk;
}

// ---- Library ----------------------------------------------------------------

const char* SerialFlashLibrary::FTL_GetStatusText(int32_t code) {
    return StatusText(code);
}

int SerialFlashLibrary::FTL_GetLibraryVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                                              uint32_t* revision) {
    // All four pointers are required and checked first, so a refused call writes none of them.
    if (!major || !minor || !build || !revision) return status::kInvalidArgument;
    *major = PELMO_VERSION_MAJOR;
    *minor = PELMO_VERSION_MINOR;
    *build = PELMO_VERSION_PATCH;
    *revision = PELMO_VERSION_TWEAK;
    return status::kOk;
}

// Leaves the detail setting as it is; only FTL_DebugLogOnB raises it.
int SerialFlashLibrary::FTL_DebugLogOnA() {
    int rc = m_log.On();
    m_log.Line("debug log on");
    return rc;
}

int SerialFlashLibrary::FTL_DebugLogOnB() {
    // Opens the log only if it is not already on. If that fails, detail is not switched on either.
    if (!m_log.enabled())
        if (int rc = m_log.On(); rc != status::kOk) return rc;
    m_log.Detail(true);
    return status::kOk;
}

int SerialFlashLibrary::FTL_DebugLogOff() {
    // Must come before Off, or the closing line would find the log already closed.
    m_log.Line("debug log off");
    m_log.Off();
    return status::kOk;
}

}  // namespace pelmo::flashlib
