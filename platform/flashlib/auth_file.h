// Authentication files: which SLA key the handset must know.
//
//   PELMO-AUTH 1
//   key_id=<64 lower-case hex digits>
//
// The key id is the SHA-256 of the DER SubjectPublicKeyInfo of the SLA
// public key (Ed25519). Blank lines are ignored; "\r\n" line ends are
// accepted. The file holds no secret: the private key stays in the key file
// of the SLA library.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::flashlib {

constexpr size_t kAuthKeyIdLength = 64;

struct AuthKey {
    std::string keyId;  // 64 lower-case hex digits
};

// 0, 5001 (not an authentication file, or a malformed key line), 5042
// (an authentication file of another format version).
int ParseAuthFile(std::string_view text, AuthKey& out);

// Reads and parses (blocks on file I/O). 4038 when the file cannot be read.
int ReadAuthFile(const std::string& path, AuthKey& out);

// Key id of an Ed25519 public key in PEM form. 0; 4038 when the file cannot
// be read; 5001 when it holds no Ed25519 public key.
int KeyIdOfPublicKey(const std::string& publicKeyPemPath, std::string& keyId);

// Writes the authentication file for the public key atomically. Returns as
// KeyIdOfPublicKey, or 4038 when the file cannot be written.
int WriteAuthFile(const std::string& path, const std::string& publicKeyPemPath);

}  // namespace pelmo::flashlib
