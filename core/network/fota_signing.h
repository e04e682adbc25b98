// The tool's signing of FOTA requests: ten DSA keys (1024-bit prime, 160-bit
// subgroup) with their identifiers and the tool's client identifier, read at
// start from the installation's key folder, and the three callbacks that the
// FOTA client calls to sign a request.
//
// Key folder: key0.der .. key9.der (DER DSA private keys, readable by the
// owner only) and keys.ini, section "FOTA": "ClientId" and "Key0Id" ..
// "Key9Id" (decimal 32-bit numbers). Key material is never logged and is
// wiped from memory when unloaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform_api/fota_client.h"

namespace pelmo {

constexpr int kFotaKeyCount = 10;

// Start-up, before the FOTA client is started. Replaces the loaded keys
// only when all ten and the identifiers read correctly; otherwise keeps
// none and gives a message naming the file and the problem (never key
// bytes). Blocks on file I/O; any thread.
bool LoadFotaSigningKeys(const std::string& folder, std::string* error);
void UnloadFotaSigningKeys();

// Signs the SHA-1 digest of the data with one of the ten keys, picked by the
// process's pseudo-random generator, and remembers the pick. The first
// bufferSize bytes of signature are set to 0xFF first. 0 when signed, 1 when
// not (no keys, a buffer too small, a signing failure). Any thread.
int OnFotaSign(uint8_t* signature, uint32_t* signatureLen, uint32_t bufferSize, const uint8_t* data,
               uint32_t dataLen);
// The identifier of the key picked last (the first key before any signing).
int OnFotaKeyId(uint32_t x, uint32_t* id);
int OnFotaClientId(uint32_t x, uint32_t* id);

// A key or client identifier as keys.ini and the FOTA requests' headers
// carry it: 1 to 10 decimal digits, at most UINT32_MAX.
bool ParseFotaId(const std::string& text, uint32_t* out);

// True when the DER bytes hold a DSA private key with a 1024-bit prime and
// a 160-bit subgroup, as key0.der .. key9.der must.
bool IsFotaSigningKey(const std::vector<uint8_t>& der);

// The callback record handed to FotaInitialize; lives for the whole run.
const FotaCallbacks& ToolFotaCallbacks();

}  // namespace pelmo
