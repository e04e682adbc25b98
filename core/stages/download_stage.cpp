#include "core/stages/download_stage.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/formats/package_manifest.h"
#include "core/lane/flash_callbacks.h"
#include "core/lane/lane_context.h"
#include "core/lane/lane_figures.h"
#include "core/lane/slot_table.h"
#include "core/messages/status_message.h"
#include "core/platform_api/platform.h"
#include "core/ports/com_port_search.h"
#include "core/settings/settings.h"
#include "core/stages/identification.h"

namespace pelmo {

namespace {

constexpr int kStatusStopped = 10002;
constexpr int kStatusHsTimeout = 10037;
constexpr int kStatusPortBusy = 1013;
// The flash library's codes for a bound file that changed, and for a local
// image it cannot take.
constexpr int kStatusFileChanged = 5006;
constexpr int kStatusImageRefused = 4038;
constexpr uint64_t kChip2UserDataEnd = 0x1F5C0000;
constexpr uint64_t kNandUserDataEnd = 0x1EB80000;
constexpr uint64_t kEmmcReserve = 0x4000000;  // 64 MiB kept at the end
constexpr uint32_t kWriteType = 2;
constexpr uint64_t kWriteContainer = 0x20000;
constexpr size_t kNameChars = 8;
// The rooted-handset second block: fourteen "a" and a zero byte, zeros
// after, so it never holds the rooting marker.
constexpr char kRootedBlockText[] = "aaaaaaaaaaaaaa";

bool IsNandPlatform(const char* platform) {
    return platform != nullptr &&
           (std::strcmp(platform, "Quenlit") == 0 || std::strcmp(platform, "QuenlitEdge") == 0 ||
            std::strcmp(platform, "Tindle") == 0);
}

bool IsUserDataRegion(const char* name) {
    return std::strcmp(name, "USERDATA") == 0 || std::strcmp(name, "USRDATA") == 0 ||
           std::strcmp(name, "__NODL_USRDATA") == 0 || std::strcmp(name, "__NODL_USERDATA") == 0;
}

// Begin addresses of the first and the last user-data region.
bool FindUserData(FtlDownloadHandle dl, uint64_t* first, uint64_t* last) {
    FlashLibrary* flash = ThePlatform().flash;
    uint32_t count = 0;
    if (flash->FTL_GetRegionCount(dl, &count) != 0) return false;
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        RegionInfo info;
        if (flash->FTL_GetRegionInfo(dl, i, &info) != 0) continue;
        info.strName[kMaxRegionName - 1] = '\0';
        if (!IsUserDataRegion(info.strName)) continue;
        if (!found) *first = info.nBeginAddr;
        *last = info.nBeginAddr;
        found = true;
    }
    return found;
}

void WriteName(uint8_t* field, const std::string& name, bool fillWhenEmpty) {
    if (name.empty()) {
        if (fillWhenEmpty) std::memset(field, 0xFF, kNameChars);
        return;
    }
    // Eight characters and the end mark: the 20-byte field is never left.
    size_t chars = std::min(name.size(), kNameChars);
    std::memcpy(field, name.data(), chars);
    field[chars] = 0;
}

}  // namespace

bool BuildFormatArg(const ProductRecord& product, FtlDownloadHandle dl,
                    const ConnectResult& connect, LaneContext& lane, FormatArg* arg) {
    *arg = FormatArg{};
    arg->pContext = &lane;
    uint64_t first = 0;
    uint64_t last = 0;
    bool found = FindUserData(dl, &first, &last);
    if (product.nChipCode == 2) {
        // Without a user-data region there is no safe begin: no format.
        if (!found || first >= kChip2UserDataEnd) return false;
        arg->nOption = 1;
        arg->nBeginAddr = first;
        arg->nLength = kChip2UserDataEnd - first;
        arg->bValidation = 1;
        arg->pfnFormatInit = OnFormatInit;
        arg->pfnFormatProgress = OnFormatProgress;
        arg->nPortIndex = static_cast<uint32_t>(lane.n);
        return true;
    }
    if (product.nStorageKind == 1) {
        if (!IsNandPlatform(product.strPlatform) || !found || last >= kNandUserDataEnd) {
            return false;
        }
        arg->nOption = static_cast<uint32_t>(product.nStorageKind);
        arg->nBeginAddr = last;
        arg->nLength = kNandUserDataEnd - last;
        return true;
    }
    if (!found || last == 0) return false;
    if (TheSettings().bFormatFat == 0 && product.bFatFormatOptional != 0) return false;
    uint64_t end = connect.nEmmcUserSize;
    for (uint32_t part : connect.nEmmcPartSize) end += part;
    // A layout whose user data lies in the reserved end takes no format
    // rather than a length that wraps around.
    if (end <= last + kEmmcReserve) return false;
    arg->nOption = 2;
    arg->nBeginAddr = last;
    arg->nLength = end - last - kEmmcReserve;
    return true;
}

std::string InfoBlockImageName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) slash = path.rfind('\\');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

void UpdateInfoBlockNames(uint8_t* block, int entry, const LaneContext& lane) {
    const Lane& slot = lane.Row();
    const HandlePoolEntry* pool = entry >= 0 && entry < kPoolCapacity ? &ThePool()[entry] : nullptr;
    auto name = [&](const SharedText& fromEntry, const SharedText& fromSlot) {
        return InfoBlockImageName(pool != nullptr ? fromEntry.Get() : fromSlot.Get());
    };
    WriteName(block + kAndroidNameOffset,
              name(pool ? pool->strAndroid : slot.strAndroid, slot.strAndroid), false);
    WriteName(block + kCustpackNameOffset,
              name(pool ? pool->strCustpack : slot.strCustpack, slot.strCustpack), true);
    WriteName(block + kSecRoNameOffset,
              name(pool ? pool->strSecROName : slot.strSecROName, slot.strSecROName), true);
    WriteName(block + kLogoNameOffset, name(pool ? pool->strLogo : slot.strLogo, slot.strLogo),
              false);

    // The reference field ends where the ANDROID name field begins.
    const size_t room = kAndroidNameOffset - kCuRefOffset - 1;
    auto writeCuRef = [&](const std::string& cuRef) {
        size_t chars = std::min(cuRef.size(), room);
        std::memcpy(block + kCuRefOffset, cuRef.data(), chars);
        block[kCuRefOffset + chars] = 0;
    };
    if (TheSettings().bChangeCuRef != 0) writeCuRef(slot.strCuRef.Get());
    if (lane.bSubstituted) writeCuRef(lane.strSubstitutedCuRef);
}

int FormatUserData(LaneContext& lane) {
    const ProductRecord& product = lane.Product();
    FormatArg arg;
    if (!BuildFormatArg(product, lane.hDownload, lane.connectResult, lane, &arg)) {
        if (product.nChipCode == 2) LaneLog("no user-data region: format skipped");
        return 0;
    }
    if (product.nChipCode != 2) lane.Row().strStatus.Set("Format userdata zone now  ......");
    FormatResult result;
    return ThePlatform().flash->FTL_Format(lane.Row().hConnection, &arg, &result);
}

int RunDownload(LaneContext& lane) {
    Lane& slot = lane.Row();
    slot.strStatus.Set("Begin to download");
    lane.downloadArg.hDownload = lane.hDownload;
    uint8_t result = 0;
    FlashLibrary* flash = ThePlatform().flash;
    int status = flash->FTL_Download(slot.hConnection, &lane.downloadArg, &result);
    uint64_t kept = 0;
    if (flash->FTL_GetDownloadTally(slot.hConnection, &kept) != 0) kept = 0;
    NoteDownloadEnded(lane.Row(), kept);
    LaneFigures figures;
    if (OwnLaneFigures(lane.Row(), &figures)) {
        LaneLog("Com %d download: %llu bytes done, %llu sent, %llu unchanged and skipped",
                lane.nComPort, static_cast<unsigned long long>(figures.nBytesSent),
                static_cast<unsigned long long>(figures.nBytesOverLink),
                static_cast<unsigned long long>(figures.nBytesSent - figures.nBytesOverLink));
    }
    // The library found a bound image file replaced since the set was
    // loaded: of a checked package, that is a changed package file.
    if (status == kStatusFileChanged && TheSettings().bUpdateFromFota == 0 &&
        !LanePackageUnchecked()) {
        LaneLog("package file refused: an image was replaced after it was checked (%d)", status);
        return kStatusImageRefused;
    }
    if (status != 0) return status;
    lane.Row().nHsPort = 0;
    slot.strStatus.Set("Update system infomation");
    return 0;
}

int WriteInfoBlock(LaneContext& lane) {
    Lane& slot = lane.Row();
    const ProductRecord& product = lane.Product();
    FlashLibrary* flash = ThePlatform().flash;

    uint8_t copy[kInfoCopyLen];
    std::memcpy(copy, slot.pInfoBlock, kInfoCopyLen);
    UpdateInfoBlockNames(copy, slot.nHandleIndex, lane);
    std::memcpy(slot.pInfoBlock, copy, kInfoCopyLen);

    WriteArg arg;
    arg.nStorageKind = static_cast<uint32_t>(product.nStorageKind);
    arg.nWriteType = kWriteType;
    arg.nAddress = product.nInfoBlockAddr;
    arg.nContainerLength = kWriteContainer;
    arg.pBuffer = slot.pInfoBlock;
    arg.nBufferLength = kInfoBlockLen;
    int status = flash->FTL_WriteMemory(lane.Row().hConnection, &arg);
    if (status != 0 || !lane.bRooted) return status;

    uint8_t rooted[kInfoBlockLen] = {};
    std::memcpy(rooted, kRootedBlockText, sizeof kRootedBlockText);
    arg.nAddress = product.nInfoBlockAddr + kSecondBlockOffset;
    arg.pBuffer = rooted;
    return flash->FTL_WriteMemory(lane.Row().hConnection, &arg);
}

}  // namespace pelmo
