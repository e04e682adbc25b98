#include "core/worker/identification.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "core/app/settings.h"
#include "core/messages/printable_text.h"
#include "core/page/product_constants.h"
#include "core/page/product_table.h"
#include "core/page/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/services/url_segment.h"
#include "core/worker/image_set.h"
#include "core/worker/lane_context.h"
#include "core/worker/scrambled_file.h"

namespace pelmo {

// Filled by the first lane whose fetch succeeds in AuthorizeImei; later lanes search the same text
// without another download.
std::string g_strImeiAuthText;
// Becomes true only after a successful read, so a failed fetch leaves it false and the next lane
// tries again.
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
constexpr uint32_t kIdentityLen = 8;
constexpr uint32_t kImeiLen = 15;
constexpr uint32_t kPtmLen = 4;
constexpr size_t kSubstRefLen = 12;
constexpr size_t kSubstPrefixLen = 4;
constexpr uint32_t kReadPositionCorvale = 0xFFFF0158;
constexpr uint32_t kReadPositionDefault = 0xFFFF0200;

constexpr const char* kRootingQuestion =
    "Rooting!\n\nThe phone is rooted, Do you want to continue to download?";

// Exact, case-sensitive match. A null platform name counts as no match, so PrepareReadback then
// skips RB_SetNANDInfo.
bool IsNandPlatform(const char* platform) {
    return platform != nullptr &&
           (std::strcmp(platform, "Quenlit") == 0 || std::strcmp(platform, "QuenlitEdge") == 0 ||
            std::strcmp(platform, "Tindle") == 0);
}

// Text of `len` bytes up to the first zero byte.
std::string TextOf(const uint8_t* bytes, size_t len) {
    const uint8_t* end = std::find(bytes, bytes + len, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A field of the block, or null when its first byte says empty.
const uint8_t* NameField(const uint8_t* block, uint32_t offset) {
    return block[offset] == 0xFF ? nullptr : block + offset;
}

// A commercial reference that would lead a file path out of its folder.
bool UnsafeFileName(const std::string& name) {
    // Two dots are refused anywhere in the name, so "AB..1" fails as well, while a single dot
    // passes.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return true;
    // The cast matters where char is signed: the byte 0xC3 would be -61 there and count as a
    // control character.
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

HandsetVersions DecodeVersions(const uint8_t* android, const uint8_t* custpack,
                               const uint8_t* secRo) {
    HandsetVersions v;
    char current[7] = {};
    char key[7] = {};
    bool built = false;
    if (custpack != nullptr) {
        if (android != nullptr) {
            std::memcpy(current, android + 2, 3);
            std::memcpy(current + 3, custpack + 4, 4);
            std::memcpy(key, current, sizeof key);
            built = true;
        }
    } else if (android != nullptr && secRo != nullptr) {
        std::memcpy(current, android + 2, 3);
        std::memcpy(current + 3, secRo + 4, 4);
        std::memcpy(key, android + 2, 6);
        key[6] = static_cast<char>(android[7]);
        built = true;
    }
    if (built) {
        v.strCurrent = UpperAscii(TextOf(reinterpret_cast<uint8_t*>(current), sizeof current));
        v.strKey = UpperAscii(TextOf(reinterpret_cast<uint8_t*>(key), sizeof key));
    }
    return v;
}

std::string DecodeImei(const uint8_t identity[8], const uint8_t* infoCopy) {
    const uint8_t* id = identity;
    bool spare = identity[7] == 0x58;
    for (uint32_t i = 0; i < 7 && spare; ++i) spare = identity[i] == 0x55;
    if (spare) id = infoCopy + kSpareIdentityOffset;
    if (id[0] == 0xFF) return std::string();
    std::string imei;
    for (uint32_t i = 0; i < kIdentityLen; ++i) {
        imei += static_cast<char>(0x30 + (id[i] & 0x0F));
        imei += static_cast<char>(0x30 + (id[i] >> 4));
    }
    imei.resize(kImeiLen);
    return imei;
}

std::string DecodeDateCode(uint8_t day, uint8_t month, uint8_t year) {
    if (day == 0xFF || day == 0) return std::string();
    static constexpr char kDays[] = "123456789ABCDEFGHIJKLMNOPQRSTUV";
    static constexpr char kMonths[] = "EFGHIJKLMNOP";
    // K..Z for 2001..2016, then four zero bytes: a zero year byte is 2017.
    static constexpr uint8_t kYears[20] = {'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T',
                                           'U', 'V', 'W', 'X', 'Y', 'Z', 0,   0,   0,   0};
    auto position = [](const uint8_t* table, size_t size, uint8_t b) -> int {
        const uint8_t* at = std::find(table, table + size, b);
        return at == table + size ? -1 : static_cast<int>(at - table);
    };
    int d = position(reinterpret_cast<const uint8_t*>(kDays), 31, day);
    int m = position(reinterpret_cast<const uint8_t*>(kMonths), 12, month);
    int y = position(kYears, sizeof kYears, year);
    long code = (y < 0 ? 0 : 2001 + y) * 10000L + (m < 0 ? 0 : m + 1) * 100L + (d < 0 ? 0 : d + 1);
    return std::to_string(code);
}

// Item 0 is the information block; item 1, present unless the storage kind is 1, is the second
// block. The order counts, because the parameter calls below address the information block by
// index 0.
int PrepareReadback(LaneContext& lane) {
    const int n = lane.n;
    VComSlot& slot = g_VComX[n];
    const ProductRecord& product = SlotProduct(n);
    FlashLibrary* flash = ThePlatform().flash;
    FtlReadbackHandle rb = g_hReadback[n];
    // The library takes the 64-bit address as two halves: 0x120000000 is passed as low 0x20000000
    // and high 1.
    const uint64_t address = product.nInfoBlockAddr;

    // CheckImageMarkers appends its probes to this same list, so a new run has to start from an
    // empty one or index 0 would no longer be sure to mean the block added next.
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

// A low voltage does not fail the stage: it sets bLowBattery and still returns 0. Storage kind 1
// is not measured at all.
int CheckBattery(LaneContext& lane) {
    if (SlotProduct(lane.n).nStorageKind == 1) return 0;
    uint32_t millivolts = 0;
    int status = ThePlatform().flash->FTL_GetBatteryVoltage(g_hConnection[lane.n], 0, &millivolts);
    if (status != 0) return status;
    if (millivolts < kLowBatteryMillivolts) g_VComX[lane.n].bLowBattery = 1;
    return 0;
}

int ReadHandset(LaneContext& lane) {
    const int n = lane.n;
    VComSlot& slot = g_VComX[n];
    const ProductRecord& product = SlotProduct(n);
    const bool upgrade = lane.nMode == MODE_UPGRADE;

    int status = PrepareReadbackRecord(g_hReadback[n], &lane.readbackArg, &lane.nReadbackResult, n);
    if (status != 0) return status;
    status = ThePlatform().flash->FTL_Readback(g_hConnection[n], &lane.readbackArg,
                                               &lane.nReadbackResult);
    if (status != 0) return status;

    const uint8_t* block = lane.infoCopy;
    std::memcpy(lane.infoCopy, slot.pInfoBlock, kInfoCopyLen);
    HandsetVersions versions =
        DecodeVersions(NameField(block, kAndroidNameOffset), NameField(block, kCustpackNameOffset),
                       NameField(block, kSecRoNameOffset));
    slot.strOriginalVer.Set(versions.strCurrent);
    lane.strVersionKey = versions.strKey;

    if (!upgrade && product.bExtendedInfo == 1) {
        lane.strPtm =
            block[kPtmOffset] == 0xFF ? std::string() : TextOf(block + kPtmOffset, kPtmLen);
        lane.strDateCode = DecodeDateCode(block[kDateCodeOffset], block[kDateCodeOffset + 1],
                                          block[kDateCodeOffset + 2]);
    }

    // The product table gives the length; the field must stay in the copy.
    const size_t cuRefLen = std::clamp<size_t>(static_cast<size_t>(std::max(product.nCuRefLen, 0)),
                                               0, kAndroidNameOffset - kCuRefOffset);
    // An erased field (first byte 0xFF) is empty, as a zero first byte is.
    std::string cuRef = NameField(block, kCuRefOffset) == nullptr
                            ? std::string()
                            : TextOf(block + kCuRefOffset, cuRefLen);
    if (upgrade) {
        // The compared part is replaced; the characters after it stay.
        if (cuRef.compare(0, kSubstRefLen, kCuRefSubstFrom) == 0 && cuRef.size() >= kSubstRefLen) {
            cuRef.replace(0, kSubstRefLen, kCuRefSubstTo);
            lane.bSubstituted = true;
        }
        if (cuRef.size() >= kSubstPrefixLen &&
            cuRef.compare(0, kSubstPrefixLen, kCuRefPrefixFrom) == 0) {
            cuRef.replace(0, kSubstPrefixLen, kCuRefPrefixTo);
            lane.bSubstituted = true;
        }
    }
    cuRef = cuRef.substr(0, cuRefLen);
    slot.strCuRef.Set(cuRef);
    if (lane.bSubstituted) lane.strSubstitutedCuRef = cuRef;

    if (upgrade && product.bRootCheck == 1 && cuRef != kRootCheckExemptCuRef) {
        std::string second = TextOf(lane.secondBlock, kSecondBlockLen);
        if (second.find(std::string_view(kRootingMarker, kRootingMarkerLen)) != std::string::npos) {
            if (!ThePlatform().prompt->AskYesNo(kRootingQuestion)) return kStatusRootedRefused;
            lane.bRooted = true;
        }
    }
    if (cuRef.empty()) return kStatusNoCuRef;
    return 0;
}

// Needs lane.infoCopy from ReadHandset. Sixteen bytes are read, of which DecodeImei takes the
// first eight.
int ReadIdentity(LaneContext& lane) {
    const int n = lane.n;
    VComSlot& slot = g_VComX[n];
    FlashLibrary* flash = ThePlatform().flash;
    slot.strStatus.Set("Waiting for verify authorized ...");

    uint8_t buffer[kIdBlockLen] = {};
    slot.idRequest = IdBlockRequest{0, kIdBlockLen, buffer};
    const char* platform = SlotProduct(n).strPlatform;
    // A null platform name takes the default position, like every name other than "Corvale".
    uint32_t position = platform != nullptr && std::strcmp(platform, "Corvale") == 0
                            ? kReadPositionCorvale
                            : kReadPositionDefault;
    flash->FTL_SetReadPosition(g_hConnection[n], position, 0);
    int status = flash->FTL_ReadIdBlock(g_hConnection[n], &slot.idRequest);
    slot.idRequest.pBuffer = nullptr;  // the buffer ends with this call
    if (status != 0) return status;

    lane.strImei = DecodeImei(buffer, lane.infoCopy);
    // An empty IMEI must not get past here: AuthorizeImei searches for it as a substring, and an
    // empty string is found in every text.
    if (lane.strImei.empty()) return kStatusNoImei;
    return 0;
}

// The prefix is cut to nModelCodeLen characters: with a length of 4, "ABCD-12" gives "ABCD". A
// shorter reference is taken whole, and a negative length counts as 0 instead of turning into a
// huge size.
int CheckModel(LaneContext& lane) {
    VComSlot& slot = g_VComX[lane.n];
    const ProductRecord& product = SlotProduct(lane.n);
    std::string cuRef = slot.strCuRef.Get();
    lane.strModelPrefix = cuRef.substr(0, static_cast<size_t>(std::max(product.nModelCodeLen, 0)));
    // ChangeCuRef overwrites strCuRef, so the reference as read survives only in this copy,
    // provided this stage runs first.
    if (lane.nMode == MODE_UPGRADE) slot.strCuRefCopy.Set(cuRef);
    if (lane.strModelPrefix != product.strModelCode) return kStatusModelMismatch;
    return 0;
}

// Puts the requested reference in place of the handset's, so that AuthorizeImei and LoadImageSet
// work with the new one. The slot and the prefix already hold the new values when
// kStatusNewCuRefMismatch is returned.
int ChangeCuRef(LaneContext& lane) {
    if (g.bChangeCuRef == 0) return 0;
    const ProductRecord& product = SlotProduct(lane.n);
    std::string newCuRef = g_strNewCuRef.Get();
    g_VComX[lane.n].strCuRef.Set(newCuRef);
    lane.strModelPrefix =
        newCuRef.substr(0, static_cast<size_t>(std::max(product.nModelCodeLen, 0)));
    if (lane.strModelPrefix != product.strModelCode) return kStatusNewCuRefMismatch;
    return 0;
}

int AuthorizeImei(LaneContext& lane) {
    if (g.bChangeCuRef == 0) return 0;
    VComSlot& slot = g_VComX[lane.n];
    const Platform& platform = ThePlatform();
    // Shown while the lane waits for the lock too.
    slot.strStatus.Set("Waiting for check Imei...");
    std::lock_guard<std::mutex> lock(g_lockInet);

    if (g.bUpdateFromFota != 0) {
        if (!g_bImeiAuthFetched) {
            // The new reference is typed by the user: it stays one path segment.
            std::string url = g.strUpgradeUrl.Get() + "QX-" + SlotProduct(lane.n).strModelCode +
                              "/configuration/" + PercentEncodeSegment(g_strNewCuRef.Get()) +
                              ".txt";
            std::string user = g.strServerUser.Get();
            std::string password = g.strServerPassword.Get();
            uint32_t length = 0;
            if (platform.inet->InetGetFileLength(url.c_str(), &length, user.c_str(),
                                                 password.c_str()) != 0) {
                return kStatusNoServerAuthFile;
            }
            std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[length ? length : 1]);
            if (!buffer) return kStatusServerAuthUnreadable;
            uint32_t read = 0;
            if (platform.inet->InetReadFile(url.c_str(), &length, &read, buffer.get(), user.c_str(),
                                            password.c_str()) != 0) {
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
    size_t length = 0;
    std::unique_ptr<uint8_t[]> list =
        ReadScrambledFile(g_strToolRoot + "bin/configuration/" + cuRef + ".txt", &length);
    if (!list) return kStatusNoLocalAuthFile;
    std::string_view text(reinterpret_cast<const char*>(list.get()), length);
    if (text.find(lane.strImei) == std::string_view::npos) return kStatusImeiNotAuthorized;
    return 0;
}

// PTM and date code are filled by ReadHandset only outside Upgrade and with extended info. PTM and
// reference are raw handset text, hence PrintableText.
void BuildHandsetInfo(LaneContext& lane) {
    lane.strHandsetInfo = "\n\nHandset Info\n\nIMEI is " + lane.strImei + "\nPTM is " +
                          PrintableText(lane.strPtm) + "\nCu ref is " +
                          PrintableText(g_VComX[lane.n].strCuRef.Get()) + "\nDate Code is " +
                          lane.strDateCode;
}

}  // namespace pelmo
