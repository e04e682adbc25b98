// Real USB serial devices (ttyACM*, ttyUSB*) found in sysfs, described as
// device-registry entries so that callers treat them like virtual ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/eboot/device_registry.h"

namespace pelmo::sysfs {

// COM number of a tty name: ttyACM<k> is COM 100+k (k < 100), ttyUSB<k> is
// COM 200+k (k < 56); higher indexes map to 1000+k and 2000+k, which the
// tool never takes. 0 for any other name.
uint16_t ComNumberOfTty(const std::string& ttyName);

// Every ttyACM*/ttyUSB* under <sysfsRoot>/class/tty whose device has a USB
// parent with idVendor and idProduct. Hardware id "USB\VID_xxxx&PID_yyyy"
// (upper case), friendly name "<product> (COM<n>)", device path
// <devFolder>/<tty>, owner pid 0, location the USB device's sysfs name
// ("1-1.4"), serial its serial attribute (empty when none). Ordered by COM number. Blocks on sysfs
// reads only; any thread.
std::vector<registry::DeviceEntry> ListUsbSerialDevices(const std::string& sysfsRoot,
                                                        const std::string& devFolder);

}  // namespace pelmo::sysfs
