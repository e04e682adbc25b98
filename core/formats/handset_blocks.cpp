#include "core/formats/handset_blocks.h"

#include <algorithm>
#include <cstring>

#include "core/lane/product_constants.h"

namespace pelmo {

namespace {

constexpr uint32_t kIdentityLen = 8;
constexpr uint32_t kImeiLen = 15;
constexpr uint32_t kPtmLen = 4;
constexpr size_t kSubstRefLen = 12;
constexpr size_t kSubstPrefixLen = 4;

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

}  // namespace

std::string BlockText(const uint8_t* bytes, size_t len) {
    const uint8_t* end = std::find(bytes, bytes + len, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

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
        v.strCurrent = UpperAscii(BlockText(reinterpret_cast<uint8_t*>(current), sizeof current));
        v.strKey = UpperAscii(BlockText(reinterpret_cast<uint8_t*>(key), sizeof key));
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

InfoBlockFields DecodeInfoBlock(const uint8_t* block, int cuRefLen, bool upgrade) {
    InfoBlockFields fields;
    fields.versions =
        DecodeVersions(NameField(block, kAndroidNameOffset), NameField(block, kCustpackNameOffset),
                       NameField(block, kSecRoNameOffset));
    fields.strPtm =
        block[kPtmOffset] == 0xFF ? std::string() : BlockText(block + kPtmOffset, kPtmLen);
    fields.strDateCode = DecodeDateCode(block[kDateCodeOffset], block[kDateCodeOffset + 1],
                                        block[kDateCodeOffset + 2]);

    // The field must stay in the block whatever the product table says.
    const size_t length = std::clamp<size_t>(static_cast<size_t>(std::max(cuRefLen, 0)), 0,
                                             kAndroidNameOffset - kCuRefOffset);
    // An erased field (first byte 0xFF) is empty, as a zero first byte is.
    std::string cuRef = NameField(block, kCuRefOffset) == nullptr
                            ? std::string()
                            : BlockText(block + kCuRefOffset, length);
    if (upgrade) {
        // The compared part is replaced; the characters after it stay.
        if (cuRef.compare(0, kSubstRefLen, kCuRefSubstFrom) == 0 && cuRef.size() >= kSubstRefLen) {
            cuRef.replace(0, kSubstRefLen, kCuRefSubstTo);
            fields.bSubstituted = true;
        }
        if (cuRef.size() >= kSubstPrefixLen &&
            cuRef.compare(0, kSubstPrefixLen, kCuRefPrefixFrom) == 0) {
            cuRef.replace(0, kSubstPrefixLen, kCuRefPrefixTo);
            fields.bSubstituted = true;
        }
    }
    fields.strCuRef = cuRef.substr(0, length);
    return fields;
}

}  // namespace pelmo
