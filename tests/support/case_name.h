// A short, stable name for one case of a parameterised suite: its index and
// the letters and digits of a text that tells the case apart ("3_12abc").
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmo::test {

inline std::string CaseName(size_t index, std::string_view text) {
    constexpr size_t kMaxLetters = 32;
    std::string name = std::to_string(index) + "_";
    size_t letters = 0;
    for (char c : text) {
        if (letters == kMaxLetters) break;
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
            ++letters;
        }
    }
    if (letters == 0) name += "empty";
    return name;
}

}  // namespace pelmo::test
