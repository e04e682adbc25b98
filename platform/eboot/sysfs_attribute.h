// Reading of small sysfs attribute files (one short line of text).
#pragma once

#include <string>

namespace pelmo::sysfs {

// First line of a small sysfs attribute, without its line end ("\r" or
// "\n"); reads at most 256 bytes. False when the file cannot be opened or
// read. Blocks on the read only; any thread.
bool ReadAttribute(const std::string& path, std::string* out);

}  // namespace pelmo::sysfs
