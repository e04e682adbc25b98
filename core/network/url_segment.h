// URLs built from text a user typed or a server listed (a commercial
// reference, an installer's file name): the text becomes exactly one path
// segment, so "/", "?", "#", "%" or ".." in it can never reach another
// folder, a query or another host.
#pragma once

#include <string>
#include <string_view>

namespace pelmo {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX.
std::string PercentEncodeSegment(std::string_view text);

// baseUrl + "/" (unless it ends in one) + the encoded text + suffix. False,
// and *out untouched, when the text is empty, "." or ".." (a dot segment a
// client or server would fold into the path) or when suffix is not already
// a plain run of unreserved characters.
bool AppendUrlSegment(const std::string& baseUrl, std::string_view text, std::string_view suffix,
                      std::string* out);

}  // namespace pelmo
