// Feeds arbitrary payloads to every message decoder of the link: the first
// byte is the frame type, the rest the payload. A decoder never reads past
// the payload, and what it takes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/link_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    pelmo::fuzz::DecodeLinkMessage(data[0], std::span<const uint8_t>(data + 1, size - 1));
    return 0;
}
