// The rule for file names that come from the FOTA server: they become file
// names inside a session folder, so only plain names are taken.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelmo::fota {

constexpr size_t kMaxFileNameBytes = 255;

// kDone for a plain name; kFileNameTooLong for over 255 bytes;
// kProtocolError for an empty name, a "/", a NUL, a "..", or a leading "."
// (hidden names are the session folder's own files).
int32_t CheckPlainFileName(std::string_view name);

}  // namespace pelmo::fota
