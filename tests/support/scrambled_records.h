// NCK records as the tool appends them, for tests of the record files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/scrambled_file.h"

namespace pelmo::test {

// `text` compressed and scrambled into one record stream.
inline std::vector<uint8_t> ScrambledRecord(const std::string& text) {
    std::vector<uint8_t> out(ScrambleRecordBound(text.size()));
    uint64_t length = 0;
    EXPECT_EQ(ScrambleRecord(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(),
                             &length),
              1);
    out.resize(length);
    return out;
}

// Printable pseudo-random text that deflate cannot shrink much.
inline std::string NoiseText(size_t size, uint32_t seed) {
    std::string text(size, ' ');
    for (char& c : text) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>('!' + (seed >> 16) % 90);
    }
    return text;
}

}  // namespace pelmo::test
