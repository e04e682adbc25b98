// Feeds arbitrary bytes as the information block and the identity block a
// handset answers with. The decoders read only inside the blocks and give
// texts of their fixed forms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/formats/handset_blocks.h"
#include "fuzz/fuzz_check.h"

using pelmo::fuzz::Check;

namespace {

constexpr size_t kIdentityLen = 8;

bool IsDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0: product's reference length and mode; then the identity block;
    // then the information block, 0xFF-padded as an erased flash reads.
    if (size < 1 + kIdentityLen) return 0;
    const int cuRefLen = static_cast<int>(data[0] & 0x3F) - 8;
    const bool upgrade = (data[0] & 0x40) != 0;
    // Exactly-sized heap copies, so that any read past a block is caught.
    std::vector<uint8_t> identity(data + 1, data + 1 + kIdentityLen);
    std::vector<uint8_t> info(pelmo::kInfoFieldsLen, 0xFF);
    const size_t infoBytes = std::min<size_t>(size - 1 - kIdentityLen, info.size());
    std::memcpy(info.data(), data + 1 + kIdentityLen, infoBytes);

    const pelmo::InfoBlockFields fields = pelmo::DecodeInfoBlock(info.data(), cuRefLen, upgrade);
    Check(fields.strCuRef.size() <= static_cast<size_t>(std::max(cuRefLen, 0)));
    Check(fields.strCuRef.find('\0') == std::string::npos);
    Check(fields.strPtm.size() <= 4);
    Check(fields.versions.strCurrent.size() <= 7 && fields.versions.strKey.size() <= 7);
    Check(!fields.bSubstituted || upgrade);
    Check(fields.strDateCode.size() <= 8 && IsDigits(fields.strDateCode));

    const std::string imei = pelmo::DecodeImei(identity.data(), info.data());
    Check(imei.empty() || imei.size() == 15);
    const bool spare = identity[7] == 0x58 && std::all_of(identity.begin(), identity.begin() + 7,
                                                          [](uint8_t b) { return b == 0x55; });
    const uint8_t first = spare ? info[pelmo::kSpareIdentityOffset] : identity[0];
    Check(imei.empty() == (first == 0xFF));
    return 0;
}
