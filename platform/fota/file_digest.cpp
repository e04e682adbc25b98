#include "platform/fota/file_digest.h"

#include "core/formats/signature_check.h"

namespace pelmo::fota {

std::string HexOf(const unsigned char* data, size_t length) {
    return LowerHex(data, length);
}

bool Sha256OfFile(const std::string& path, uint64_t* size, std::string* hex) {
    return pelmo::Sha256OfFile(path, hex, size, nullptr);
}

}  // namespace pelmo::fota
