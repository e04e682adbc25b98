// Feeds arbitrary bytes to the DA-file parser. An accepted file has a
// dotted version, a payload of exactly the announced length and is kept
// whole; anything else is refused with the DA-file codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/status_codes.h"

using pelmo::fuzz::Check;
namespace flashlib = pelmo::flashlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flashlib::DaImage image;
    const int rc = flashlib::ParseDaFile(std::span<const uint8_t>(data, size), image);
    if (rc != flashlib::status::kOk) {
        Check(rc == flashlib::status::kBadDaFile || rc == flashlib::status::kDaVersionUnsupported);
        Check(image.file.empty() && image.version.empty());
        return 0;
    }
    Check(flashlib::IsDottedVersion(image.version));
    Check(image.payloadLength >= 1 && image.payloadLength == size - flashlib::kDaHeaderSize);
    Check(image.file.size() == size && std::equal(image.file.begin(), image.file.end(), data));
    return 0;
}
