/*
 * Runs PrintableText over byte strings paired with the form they should be shown in.
 */
#include "core/messages/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmo {
namespace {

// A backslash in the input is left single, so an escaped byte and the same characters typed
// literally look alike.
TEST(PrintableText, EscapesEveryByteOutsidePrintableAscii) {
    const struct {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"QX71EU0100001", "QX71EU0100001"},
        {"", ""},
        {std::string(3, '\xFF'), "\\xFF\\xFF\\xFF"},
        {std::string("A\0B", 3), "A\\x00B"},
        {"tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
        {"\x7F\x80 ~", "\\x7F\\x80 ~"},
        {"C:\\path", "C:\\path"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrintableText(c.bytes), c.shown) << c.shown;
}

}  // namespace
}  // namespace pelmo
