#include "core/stages/identification.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "core/formats/package_manifest.h"
#include "core/formats/scrambled_file.h"
#include "core/lane/lane_context.h"
#include "core/lane/product_constants.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_table.h"
#include "core/messages/printable_text.h"
#include "core/network/url_segment.h"
#include "core/platform_api/platform.h"
#include "core/stages/image_set.h"
#include "core/settings/settings.h"

namespace pelmo {

std::string g_strImeiAuthText;
bool g_bImeiAuthFetched = false;

namespace {

constexpr int kStatusModelMismatch = 10002;
constexpr int kStatusNoCuRef = 10003;
constexpr int kStatusNoLocalAuthFile = 10004;
constexpr int kStatusNoImei = 10005;
constexpr int kStatusImeiNotAuthorized = 10006;
constexpr int kStatusNoServerAuthFile = 10014;
constexpr int kStatusServerAuthUnreadable = 10015;
constexpr int kStatusNewCuRefMismatch = 10034;
constexpr int kStatusRootedRefused = 10046;

constexpr uint32_t kLowBatteryMillivolts = 3450;
constexpr uint32_t kNandPageSize = 4096;
constexpr uint32_t kNandSpareSize = 224;
constexpr uint32_t kIdBlockLen = 16;
constexpr uint32_t kReadPositionCorvale = 0xFFFF0158;
constexpr uint32_t kReadPositionDefault = 0xFFFF0200;

constexpr const char* kRootingQuestion =
    "Rooting!\n\nThe phone is rooted, Do you want to continue to download?";

bool IsNandPlatform(const char* platform) {
    return platform != nullptr &&
           (std::strcmp(platform, "Quenlit") == 0 || std::strcmp(platform, "QuenlitEdge") == 0 ||
            std::strcmp(platform, "Tindle") == 0);
}

// A commercial reference that would lead a file path out of its folder.
bool UnsafeFileName(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return true;
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

int PrepareReadback(LaneContext& lane) {
    Lane& slot = lane.Row();
    const ProductRecord& product = lane.Product();
    FlashLibrary* flash = ThePlatform().flash;
    FtlReadbackHandle rb = lane.Row().hReadback;
    const uint64_t address = product.nInfoBlockAddr;

    int status = flash->FTL_ClearReadbackList(rb);
    if (status != 0) return status;
    status = flash->FTL_AppendReadbackItem(rb, static_cast<uint32_t>(address),
                                           static_cast<uint32_t>(address >> 32), slot.nInfoBlockLen,
                                           slot.pInfoBlock, kInfoBlockLen);
    if (status != 0) return status;
    if (product.nStorageKind != 1) {
        const uint64_t second = address + kSecondBlockOffset;
        status = flash->FTL_AppendReadbackItem(rb, static_cast<uint32_t>(second),
                                               static_cast<uint32_t>(second >> 32), kSecondBlockLen,
                                               lane.secondBlock, kSecondBlockLen);
        if (status != 0) return status;
    }
    if ((status = flash->FTL_SetReadbackItemParamA(rb, 0, 1)) != 0) return status;
    if ((status = flash->FTL_SetReadbackItemParamB(rb, 0, 0)) != 0) return status;
    if ((status = flash->FTL_SetReadbackItemParamC(rb, 0, 1)) != 0) return status;
    if (IsNandPlatform(product.strPlatform)) {
        status = flash->RB_SetNANDInfo(rb, kNandPageSize, kNandSpareSize);
    }
    return status;
}

int CheckBattery(LaneContext& lane) {
    if (lane.Product().nStorageKind == 1) return 0;
    uint32_t millivolts = 0;
    int status = ThePlatform().flash->FTL_GetBatteryVoltage(lane.Row().hConnection, 0, &millivolts);
    if (status != 0) return status;
    if (millivolts < kLowBatteryMillivolts) lane.Row().bLowBattery = 1;
    return 0;
}

int ReadHandset(LaneContext& lane) {
    Lane& slot = lane.Row();
    const ProductRecord& product = lane.Product();
    const bool upgrade = lane.nMode == MODE_UPGRADE;

    int status = PrepareReadbackRecord(lane);
    if (status != 0) return status;
    status = ThePlatform().flash->FTL_Readback(lane.Row().hConnection, &lane.readbackArg,
                                               &lane.nReadbackResult);
    if (status != 0) return status;

    std::memcpy(lane.infoCopy, slot.pInfoBlock, kInfoCopyLen);
    InfoBlockFields fields = DecodeInfoBlock(lane.infoCopy, product.nCuRefLen, upgrade);
    slot.strOriginalVer.Set(fields.versions.strCurrent);
    lane.strVersionKey = fields.versions.strKey;
    if (!upgrade && product.bExtendedInfo == 1) {
        lane.strPtm = fields.strPtm;
        lane.strDateCode = fields.strDateCode;
    }
    const std::string& cuRef = fields.strCuRef;
    slot.strCuRef.Set(cuRef);
    if (fields.bSubstituted) lane.bSubstituted = true;
    if (lane.bSubstituted) lane.strSubstitutedCuRef = cuRef;

    if (upgrade && product.bRootCheck == 1 && cuRef != kRootCheckExemptCuRef) {
        std::string second = BlockText(lane.secondBlock, kSecondBlockLen);
        if (second.find(std::string_view(kRootingMarker, kRootingMarkerLen)) != std::string::npos) {
            if (!ThePlatform().prompt->AskYesNo(kRootingQuestion)) return kStatusRootedRefused;
            lane.bRooted = true;
        }
    }
    if (cuRef.empty()) return kStatusNoCuRef;
    return 0;
}

int ReadIdentity(LaneContext& lane) {
    Lane& slot = lane.Row();
    FlashLibrary* flash = ThePlatform().flash;
    slot.strStatus.Set("Waiting for verify authorized ...");

    uint8_t buffer[kIdBlockLen] = {};
    slot.idRequest = IdBlockRequest{0, kIdBlockLen, buffer};
    const char* platform = lane.Product().strPlatform;
    uint32_t position = platform != nullptr && std::strcmp(platform, "Corvale") == 0
                            ? kReadPositionCorvale
                            : kReadPositionDefault;
    flash->FTL_SetReadPosition(lane.Row().hConnection, position, 0);
    int status = flash->FTL_ReadIdBlock(lane.Row().hConnection, &slot.idRequest);
    slot.idRequest.pBuffer = nullptr;  // the buffer ends with this call
    if (status != 0) return status;

    lane.strImei = DecodeImei(buffer, lane.infoCopy);
    if (lane.strImei.empty()) return kStatusNoImei;
    return 0;
}

int CheckModel(LaneContext& lane) {
    Lane& slot = lane.Row();
    const ProductRecord& product = lane.Product();
    std::string cuRef = slot.strCuRef.Get();
    lane.strModelPrefix = cuRef.substr(0, static_cast<size_t>(std::max(product.nModelCodeLen, 0)));
    if (lane.nMode == MODE_UPGRADE) slot.strCuRefCopy.Set(cuRef);
    if (lane.strModelPrefix != product.strModelCode) return kStatusModelMismatch;
    return 0;
}

int ChangeCuRef(LaneContext& lane) {
    if (TheSettings().bChangeCuRef == 0) return 0;
    const ProductRecord& product = lane.Product();
    std::string newCuRef = g_strNewCuRef.Get();
    lane.Row().strCuRef.Set(newCuRef);
    lane.strModelPrefix =
        newCuRef.substr(0, static_cast<size_t>(std::max(product.nModelCodeLen, 0)));
    if (lane.strModelPrefix != product.strModelCode) return kStatusNewCuRefMismatch;
    return 0;
}

int AuthorizeImei(LaneContext& lane) {
    if (TheSettings().bChangeCuRef == 0) return 0;
    Lane& slot = lane.Row();
    const Platform& platform = ThePlatform();
    // Shown while the lane waits for the lock too.
    slot.strStatus.Set("Waiting for check Imei...");
    std::lock_guard<std::mutex> lock(g_lockInet);

    if (TheSettings().bUpdateFromFota != 0) {
        if (!g_bImeiAuthFetched) {
            // The new reference is typed by the user: it stays one path segment.
            std::string url = TheSettings().strUpgradeUrl.Get() + "QX-" +
                              lane.Product().strModelCode + "/configuration/" +
                              PercentEncodeSegment(g_strNewCuRef.Get()) + ".txt";
            std::string user = TheSettings().strServerUser.Get();
            std::string password = TheSettings().strServerPassword.Get();
            uint32_t length = 0;
            // The codes say "not found" or "unreadable" whatever failed; the
            // log says what did (a TLS failure is no missing file).
            int inet = platform.inet->InetGetFileLength(url.c_str(), &length, user.c_str(),
                                                        password.c_str());
            if (inet != 0) {
                LaneLog("IMEI authorization file %s not found: %s", url.c_str(),
                        platform.inet->InetDescribeStatus(inet).c_str());
                return kStatusNoServerAuthFile;
            }
            std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length ? length : 1]);
            if (!buffer) {
                LaneLog("IMEI authorization file %s: no memory for %u bytes", url.c_str(),
                        static_cast<unsigned>(length));
                return kStatusServerAuthUnreadable;
            }
            uint32_t read = 0;
            inet = platform.inet->InetReadFile(url.c_str(), &length, &read, buffer.get(),
                                               user.c_str(), password.c_str());
            if (inet != 0) {
                LaneLog("IMEI authorization file %s not read: %s", url.c_str(),
                        platform.inet->InetDescribeStatus(inet).c_str());
                return kStatusServerAuthUnreadable;
            }
            g_strImeiAuthText.assign(reinterpret_cast<const char*>(buffer.get()),
                                     std::min(read, length));
            g_bImeiAuthFetched = true;
        }
        if (g_strImeiAuthText.find(lane.strImei) == std::string::npos) {
            return kStatusImeiNotAuthorized;
        }
        return 0;
    }

    std::string cuRef = slot.strCuRef.Get();
    if (UnsafeFileName(cuRef)) {
        LaneLog("new commercial reference is no file name, no authorization file read");
        return kStatusNoLocalAuthFile;
    }
    const std::string listPath = g_strToolRoot + "bin/configuration/" + cuRef + ".txt";
    size_t length = 0;
    std::unique_ptr<uint8_t[]> list =
        ReadCheckedScrambledFile(OpenLanePackageManifest(), listPath, &length);
    if (!list) return kStatusNoLocalAuthFile;
    std::string_view text(reinterpret_cast<const char*>(list.get()), length);
    if (text.find(lane.strImei) == std::string_view::npos) return kStatusImeiNotAuthorized;
    return 0;
}

void BuildHandsetInfo(LaneContext& lane) {
    lane.strHandsetInfo = "\n\nHandset Info\n\nIMEI is " + lane.strImei + "\nPTM is " +
                          PrintableText(lane.strPtm) + "\nCu ref is " +
                          PrintableText(lane.Row().strCuRef.Get()) + "\nDate Code is " +
                          lane.strDateCode;
}

}  // namespace pelmo
