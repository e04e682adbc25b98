// Ed25519 key files of the security challenge: creation for the demo and
// the tests, verification for the handset side.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo::sla {

// Writes a new key pair: the private key as PKCS#8 PEM with mode 0600, the
// public key as SubjectPublicKeyInfo PEM with mode 0644. Each file is
// written through a temporary file and renamed. False (and *error set) on
// failure; nothing is left half-written.
bool GenerateKeyPair(const std::string& privateKeyFile, const std::string& publicKeyFile,
                     std::string* error);

// True when `signature` is the Ed25519 signature of `message` under the
// public key in the PEM file.
bool VerifyAnswer(const std::string& publicKeyFile, const uint8_t* message, uint32_t messageLen,
                  const uint8_t* signature, uint32_t signatureLen);

}  // namespace pelmo::sla
