// Small whole-file helpers shared by the file loaders of the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelmo::flashlib {

enum class ReadResult { kOk, kMissing, kTooLarge, kError };

// Reads a regular file of at most `maxBytes` bytes into `out`.
ReadResult ReadWholeFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out);

// Writes `bytes` to `path` through a temporary file in the same folder and a
// rename, so that a reader never sees a half-written file. False on failure
// (the temporary file is removed then).
bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace pelmo::flashlib
