// The computer's network adapter address, read once at start for the NCK
// record.
#pragma once

#include "core/messages/shared_text.h"

namespace pelmo {

// "%02X-%02X-%02X-%02X-%02X-%02X", or empty when no adapter was found.
extern SharedText g_strMacAddress;

// Reads the address through the OS services into g_strMacAddress. UI
// thread at start; blocks only on the adapter query.
void ReadMacAddress();

}  // namespace pelmo
