// Present serial devices from both sources: the device registry (virtual
// handsets) and sysfs (real USB serial devices).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/eboot/device_registry.h"

namespace pelmo {

struct DeviceSources {
    std::string registryFolder;      // empty: no registry
    std::string sysfsRoot = "/sys";  // empty: no sysfs scan
    std::string devFolder = "/dev";
};

// Registry entries first, then sysfs devices, ordered together by COM
// number. Any thread.
// `refused` (may be null) receives the registry entries passed over.
std::vector<registry::DeviceEntry> ListPresentDevices(
    const DeviceSources& sources, std::vector<registry::RefusedEntry>* refused = nullptr);

// Device path of COM `port` in either source; empty when none.
std::string DevicePathOfComPort(const DeviceSources& sources, uint16_t port);

// True when a hardware id "USB\VID_xxxx&PID_yyyy[&...]" carries exactly
// these vendor and product ids (hexadecimal, case-insensitive).
bool HardwareIdMatches(const std::string& hardwareId, const std::string& vendorId,
                       const std::string& productId);

}  // namespace pelmo
