// Detached signatures of self-update installers, as the maker makes them:
// Ed25519 over the whole file, or RSA-PSS with SHA-256 (salt length = 32).
// The signature file holds the raw signature bytes.
#pragma once

#include <string>

namespace pelmo::sim {

// Signs `file` with the PEM private key at `keyPath` and writes the
// signature to `signaturePath`. False with a reason.
bool SignInstaller(const std::string& keyPath, const std::string& file,
                   const std::string& signaturePath, std::string* error);

}  // namespace pelmo::sim
