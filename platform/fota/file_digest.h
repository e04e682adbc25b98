// SHA-256 digests as the FOTA client and server write them in manifests and
// answers: lower-case hex, files hashed in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmo::fota {

// Two lower-case hex digits per byte.
std::string HexOf(const unsigned char* data, size_t length);

// SHA-256 of the file's content in 64 lower-case hex digits, and the number
// of bytes read. False when the file cannot be opened or hashed.
bool Sha256OfFile(const std::string& path, uint64_t* size, std::string* hex);

}  // namespace pelmo::fota
