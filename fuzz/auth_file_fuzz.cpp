// Feeds arbitrary text to the authentication-file parser. An accepted file
// gives a key id of 64 lower-case hex digits that reads back the same from
// the file's plain form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/status_codes.h"

using pelmo::fuzz::Check;
namespace flashlib = pelmo::flashlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flashlib::AuthKey key;
    const int rc = flashlib::ParseAuthFile(pelmo::fuzz::Text(data, size), key);
    if (rc != flashlib::status::kOk) {
        Check(rc == flashlib::status::kBadAuthFile ||
              rc == flashlib::status::kAuthVersionUnsupported);
        Check(key.keyId.empty());
        return 0;
    }
    Check(key.keyId.size() == flashlib::kAuthKeyIdLength);
    for (char c : key.keyId) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    flashlib::AuthKey again;
    Check(flashlib::ParseAuthFile("PELMO-AUTH 1\nkey_id=" + key.keyId + "\n", again) ==
          flashlib::status::kOk);
    Check(again.keyId == key.keyId);
    return 0;
}
