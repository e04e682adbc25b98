/*
 * Copies printable ASCII and writes other bytes as two hex digits, high half first; a backslash
 * passes unchanged, so the text cannot be turned back reliably.
 */
#include "core/messages/printable_text.h"

namespace pelmo {

std::string PrintableText(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        // Unsigned, since a negative char would give a negative index into kHex.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            text += c;
        } else {
            text += "\\x";
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
    }
    return text;
}

}  // namespace pelmo
