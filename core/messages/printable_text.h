// Bytes from outside (a handset's information block, a device name) as text
// that may be shown or logged: printable ASCII stays as it is, every other
// byte is written as an escape ("\xFF", "\x0A"), so no raw control or high
// byte reaches a message box, the page or a log line.
#pragma once

#include <string>
#include <string_view>

namespace pelmo {

std::string PrintableText(std::string_view bytes);

}  // namespace pelmo
