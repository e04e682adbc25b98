// Detached signatures as the maker makes them: Ed25519 over the signed
// bytes, or RSA-PSS with SHA-256 and a 32-byte salt; the signature file
// holds the raw signature bytes. Used for the self-update installer's
// release statement and for the local package's manifest.
//
// Blocking file I/O, any thread, never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmo {

// True when the file at `signaturePath` is a valid signature of the `size`
// bytes at `data` under the PEM public key at `publicKeyPath`. False with
// *cause (may be null) saying what failed: no key named, key unreadable,
// signature unreadable, or the signature does not verify.
bool VerifyDetachedSignature(const uint8_t* data, size_t size, const std::string& signaturePath,
                             const std::string& publicKeyPath, std::string* cause);

// Lower-case hex SHA-256 of the file at `path`, read in blocks. False with
// *cause when it cannot be read.
bool Sha256OfFile(const std::string& path, std::string* hex, uint64_t* size, std::string* cause);

// Lower-case hex SHA-256 of `size` bytes.
std::string Sha256Hex(const uint8_t* data, size_t size);

// Two lower-case hex digits per byte.
std::string LowerHex(const unsigned char* bytes, size_t size);

}  // namespace pelmo
