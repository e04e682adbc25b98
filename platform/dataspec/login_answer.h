// The login service's answer: {"account": "...", "password": "..."}.
#pragma once

#include <string>

namespace pelmo::dataspec {

// Copies the upgrade-server account and its password out of the answer's
// JSON into the two kLoginTextSize buffers and wipes the parsed copies.
// False, with both buffers wiped, when the text is not a JSON object with
// both members as strings shorter than kLoginTextSize and free of NUL.
// Throws only std::bad_alloc.
bool ParseLoginAnswer(const std::string& text, char* accountOut, char* passwordOut);

}  // namespace pelmo::dataspec
