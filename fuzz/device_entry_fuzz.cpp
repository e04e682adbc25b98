// Feeds arbitrary text as a device-registry entry file. An entry it takes
// has its required fields, no control character and the COM number of its
// friendly name, and reads back the same from the form the registry
// writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/eboot/device_registry.h"

using pelmo::fuzz::Check;
namespace registry = pelmo::registry;

namespace {

bool HasControl(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    registry::DeviceEntry entry;
    if (!registry::ParseDeviceEntry(pelmo::fuzz::Text(data, size), &entry)) return 0;
    Check(!entry.hardwareId.empty() && !entry.devicePath.empty() && entry.devicePath[0] == '/');
    Check(entry.ownerPid > 0);
    Check(!HasControl(entry.hardwareId) && !HasControl(entry.friendlyName) &&
          !HasControl(entry.devicePath));
    Check(entry.comNumber == registry::ComNumberOfName(entry.friendlyName));
    Check(!HasControl(entry.location) && !HasControl(entry.serial));
    registry::DeviceEntry again;
    Check(registry::ParseDeviceEntry(registry::SerializeDeviceEntry(entry), &again));
    Check(again.hardwareId == entry.hardwareId && again.friendlyName == entry.friendlyName &&
          again.devicePath == entry.devicePath && again.ownerPid == entry.ownerPid &&
          again.comNumber == entry.comNumber && again.location == entry.location &&
          again.serial == entry.serial);
    return 0;
}
