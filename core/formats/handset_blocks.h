// The information and identity blocks as a handset's flash holds them:
// the fields the lane reads from them. Pure byte decoding, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmo {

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

// Bytes of the information block that the decoders below read.
constexpr uint32_t kInfoFieldsLen = kSpareIdentityOffset + 8;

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

// Text of `len` bytes up to the first zero byte.
std::string BlockText(const uint8_t* bytes, size_t len);

// What the information block says, as the lane reads it.
struct InfoBlockFields {
    HandsetVersions versions;
    std::string strPtm;       // empty when its first byte is 0xFF
    std::string strDateCode;  // as DecodeDateCode
    std::string strCuRef;     // at most cuRefLen characters
    bool bSubstituted = false;
};

// Decodes the first kInfoFieldsLen bytes of `block`. `cuRefLen` is the
// product's length of a commercial reference (clamped to its field); with
// `upgrade` the pre-series and engineering references are substituted.
InfoBlockFields DecodeInfoBlock(const uint8_t* block, int cuRefLen, bool upgrade);

}  // namespace pelmo
