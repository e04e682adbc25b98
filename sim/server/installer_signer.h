// Detached signatures as the maker makes them (self-update release
// statements, package manifests): Ed25519 over the whole content, or RSA-PSS
// with SHA-256 (salt length = 32). The signature file holds the raw
// signature bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmo::sim {

// The release statement of a self-update installer: "<file>.release" binds
// the build number, the file name, its size and SHA-256,
//
//   [RELEASE]
//   BuildNum=18
//   FileName=Pelmo Setup 1.0.1.18.run
//   Size=12345
//   SHA256=<64 lower-case hex digits>
//
// and "<file>.release.sig" is its signature. False with a reason.
bool WriteReleaseStatement(const std::string& keyPath, const std::string& installer,
                           uint32_t buildNum, std::string* error);

// Signs `content` and writes the signature to `signaturePath`.
bool SignContent(const std::string& keyPath, std::string_view content,
                 const std::string& signaturePath, std::string* error);

}  // namespace pelmo::sim
