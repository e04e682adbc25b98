// The start sequence of the page: the settings file read into the global
// settings and the slots, the working folders, the FOTA client and the
// adapter address.
#pragma once

#include "core/platform_api/fota_client.h"

namespace pelmo {

// Page construction, UI thread, before any lane runs. Sets the count of
// lanes from the installation's MaxHandsets, reads the settings file into
// g, the separate globals and the slots (sections COM0..COM<count - 1>), makes the working folder
// current, creates the download folder, starts the FOTA client (when one is
// installed) with `fotaCallbacks`, which must outlive the client, and reads
// the adapter address. Cannot fail: whatever is missing gives its default.
void LoadSettings(const FotaCallbacks& fotaCallbacks);

}  // namespace pelmo
