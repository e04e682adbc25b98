// Detached signatures as the maker makes them (self-update release
// statements, package manifests): Ed25519 over the whole content, or RSA-PSS
// with SHA-256 (salt length = 32). The signature file holds the raw
// signature bytes.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::sim {

// Signs `file` with the PEM private key at `keyPath` and writes the
// signature to `signaturePath`. False with a reason.
bool SignInstaller(const std::string& keyPath, const std::string& file,
                   const std::string& signaturePath, std::string* error);

// Signs `content` and writes the signature to `signaturePath`.
bool SignContent(const std::string& keyPath, std::string_view content,
                 const std::string& signaturePath, std::string* error);

}  // namespace pelmo::sim
