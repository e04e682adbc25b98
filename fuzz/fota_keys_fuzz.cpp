// Feeds arbitrary input to the readers of the FOTA key folder: with an even
// first byte the rest is keys.ini (client and key identifiers), with an odd
// one it is the DER bytes of a signing key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/network/fota_signing.h"
#include "core/settings/ini_file.h"
#include "fuzz/fuzz_check.h"

using pelmo::fuzz::Check;

namespace {

void KeysIni(const std::string& text) {
    const pelmo::IniDocument ini = pelmo::IniDocument::Parse(text);
    for (int i = -1; i < pelmo::kFotaKeyCount; ++i) {
        const std::string key = i < 0 ? "ClientId" : "Key" + std::to_string(i) + "Id";
        const std::string value = ini.ReadText("FOTA", key, "");
        uint32_t id = 0;
        if (!pelmo::ParseFotaId(value, &id)) continue;
        // A taken identifier is 1 to 10 digits of its own value.
        Check(!value.empty() && value.size() <= 10);
        uint64_t again = 0;
        for (char c : value) {
            Check(c >= '0' && c <= '9');
            again = again * 10 + static_cast<uint64_t>(c - '0');
        }
        Check(again == id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        KeysIni(pelmo::fuzz::Text(data + 1, size - 1));
    } else {
        pelmo::IsFotaSigningKey(std::vector<uint8_t>(data + 1, data + size));
    }
    return 0;
}
