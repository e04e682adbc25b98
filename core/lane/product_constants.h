// Built-in values of the one product model the tool carries, and the
// program settings of the handset checks that belong to it.
#pragma once

namespace pelmo {

// Model code: the first four characters of every commercial reference of
// the Ostrel Q7 ("QX71EU0100001"); its server folders are "QX-QX71".
constexpr const char* kModelCode = "QX71";
constexpr int kModelCodeLen = 4;
// Characters of a commercial reference: model code, two-letter market,
// seven-character variant.
constexpr int kCuRefLen = 13;

constexpr const char* kPlatformName = "Lumora5";
constexpr const char* kDisplayName = "Ostrel Q7";
constexpr int kStorageKind = 2;
constexpr int kBitmapId = 359;
constexpr int kCustomerCode = 4;
// Lies in the folder of the settings file.
constexpr const char* kAuthFileName = "/QRN_6516.auth";
constexpr int kChipCode = 5;  // MT6589
constexpr unsigned long long kInfoBlockAddr = 0x1500000ULL;

// Whole-reference substitution: handsets that left the line with the
// pre-series reference of the first build get the series reference of the
// same variant. Compared on the first 12 characters.
constexpr const char* kCuRefSubstFrom = "QX71PS010000";
constexpr const char* kCuRefSubstTo = "QX71EU010000";
// Prefix substitution: engineering samples carry "QX7E" in place of the
// model code.
constexpr const char* kCuRefPrefixFrom = "QX7E";
constexpr const char* kCuRefPrefixTo = "QX71";

// Developer handsets are rooted by design and skip the rooting check.
constexpr const char* kRootCheckExemptCuRef = "QX71DV0000001";

// Marker that a rooting tool leaves in the handset's second information
// block and in images built from a rooted handset. Exactly 16 characters.
constexpr const char* kRootingMarker = "SUPERUSER_ROOTED";
constexpr int kRootingMarkerLen = 16;

}  // namespace pelmo
