// Identification of the connected handset and the checks that decide
// whether the lane may write to it: readback preparation, battery, the
// information block (versions, commercial reference, rooting), the identity
// block (IMEI), the model, the commercial-reference change and the IMEI
// authorization. Every stage runs on the lane's thread and returns 0 or a
// status code.
#pragma once

#include <cstdint>
#include <string>

#include "core/page/shared_text.h"

namespace pelmo {

struct LaneContext;

// Offsets in the information block.
constexpr uint32_t kPtmOffset = 0x27;
constexpr uint32_t kDateCodeOffset = 0xA3;
constexpr uint32_t kCuRefOffset = 0xA6;
constexpr uint32_t kAndroidNameOffset = 0xBD;
constexpr uint32_t kCustpackNameOffset = 0xD1;
constexpr uint32_t kSecRoNameOffset = 0xE5;
constexpr uint32_t kLogoNameOffset = 0xF9;
constexpr uint32_t kSpareIdentityOffset = 0x141;
constexpr uint32_t kNameFieldLen = 20;

// The server's authorization file of this run, read under g_lockInet.
extern std::string g_strImeiAuthText;
extern bool g_bImeiAuthFetched;

// Current version and version key from the ANDROID, CUSTPACK and SEC_RO
// name fields (each null when empty, else 20 bytes).
struct HandsetVersions {
    std::string strCurrent;
    std::string strKey;
};
HandsetVersions DecodeVersions(const uint8_t* android, const uint8_t* custpack,
                               const uint8_t* secRo);

// The 15-character IMEI of the 8 identity bytes, or of the spare identity
// of `infoCopy` when the identity block is "UUUUUUUX"; empty when its first
// byte is 0xFF.
std::string DecodeImei(const uint8_t identity[8], const uint8_t* infoCopy);

// "yyyymmdd" of the day, month and year letters; empty for a day byte of
// 0xFF or 0.
std::string DecodeDateCode(uint8_t day, uint8_t month, uint8_t year);

int PrepareReadback(LaneContext& lane);
int CheckBattery(LaneContext& lane);
// Information block, versions, commercial reference; in Upgrade also the
// substitutions and the rooting question; in Get Version with extended
// info the PTM and date code.
int ReadHandset(LaneContext& lane);
int ReadIdentity(LaneContext& lane);
int CheckModel(LaneContext& lane);
int ChangeCuRef(LaneContext& lane);
int AuthorizeImei(LaneContext& lane);
// The handset-info text of Get Version.
void BuildHandsetInfo(LaneContext& lane);

}  // namespace pelmo
