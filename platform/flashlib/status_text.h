// Short English texts of the flash library's own status codes: the codes
// whose user text the system asks of the library (FTL_GetStatusText).
#pragma once

#include <cstdint>

namespace pelmo::flashlib {

// The text of `code`, a constant with static storage; null for a code the
// library gives no text of its own. Any thread, non-blocking.
const char* StatusText(int32_t code);

}  // namespace pelmo::flashlib
