// What every fuzz target uses: a check that stops the run with a crash
// report, and the input as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pelmo::fuzz {

inline void Check(bool condition) {
    if (!condition) std::abort();
}

inline std::string Text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace pelmo::fuzz
