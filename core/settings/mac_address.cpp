#include "core/settings/mac_address.h"

#include <cstdint>
#include <cstdio>

#include "core/platform_api/platform.h"

namespace pelmo {

SharedText g_strMacAddress;

void ReadMacAddress() {
    OsServices* os = ThePlatform().os;
    uint8_t mac[6] = {};
    if (os == nullptr || !os->ReadAdapterAddress(mac)) {
        g_strMacAddress.Clear();
        return;
    }
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    g_strMacAddress.Set(text);
}

}  // namespace pelmo
