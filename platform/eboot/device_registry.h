// The device registry: one folder holding one small file per present
// serial device, written by whoever owns the device (a virtual handset, or
// nobody for real USB devices, which come from sysfs instead).
//
// Entry file format (text, one key=value per line):
//   hardware_id=USB\VID_0E8D&PID_2000
//   friendly_name=MediaTek PreLoader USB VCOM (COM5)
//   device_path=/dev/pts/7
//   owner_pid=12345
//   location=pelmo-4242.0          (optional: the USB location)
//   serial=PELMO0001               (optional: the USB serial number)
// Files are created atomically (temporary file + rename). An entry whose
// owner process is gone is stale and ignored by every reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmo::registry {

struct DeviceEntry {
    std::string hardwareId;
    std::string friendlyName;
    std::string devicePath;
    pid_t ownerPid = 0;
    uint16_t comNumber = 0;  // parsed from the friendly name; 0 when none
    // Where the device is plugged: the sysfs name of the USB device ("1-1.4",
    // bus and hub port chain) for a real one, the handset's own location for
    // a virtual one. It stays the same when the device re-enumerates (boot
    // ROM to high-speed port). Empty when the source knows none.
    std::string location;
    // USB serial number; empty when the device has none. Confirms, never
    // locates: a device may report another serial in another mode.
    std::string serial;
    std::string entryFile;   // path of the entry's file (filled by readers)
};

// $PELMO_DEVICE_REGISTRY, else $XDG_RUNTIME_DIR/pelmo-devices, else
// $HOME/.cache/pelmo/devices; empty when none of them is set. Used when the
// installation names no folder. Never a folder other users share.
std::string DefaultRegistryFolder();

// The registry is a trust boundary: whoever can write into it decides what
// the tool connects to. A folder that exists must be a folder owned by this
// user and not writable by group or others. True when `folder` may be used
// (also when it does not exist yet: it is created 0700); false with the
// user's text in *problem, naming the folder and what to do.
bool CheckRegistryFolder(const std::string& folder, std::string* problem);

// Creates `folder` (and missing parents, each 0700) unless it exists, then
// checks it as CheckRegistryFolder does.
bool PrepareRegistryFolder(const std::string& folder, std::string* problem);

// Present, non-stale entries, ordered by COM number. Nothing when the folder
// fails CheckRegistryFolder; entry files another user owns are ignored.
// An entry file ListDevices passed over although it looks like an entry:
// its path and why.
struct RefusedEntry {
    std::string file;
    std::string why;
};
std::vector<DeviceEntry> ListDevices(const std::string& folder,
                                     std::vector<RefusedEntry>* refused = nullptr);

// Lowest COM number from `first` on that no present entry uses.
uint16_t AllocateComNumber(const std::string& folder, uint16_t first = 3);

// COM number of a friendly name: the decimal number of its first
// "(COM<n>)"; 0 when there is none or it does not fit.
uint16_t ComNumberOfName(const std::string& friendlyName);

// Parses the text of an entry file (the format above). False when
// hardware_id, device_path (absolute) or owner_pid (1..INT_MAX) is missing
// or malformed, a value holds a control character, or the friendly name's
// "(COM<n>)" holds no port number from 1 to 65535. Fills entryFile not.
bool ParseDeviceEntry(const std::string& text, DeviceEntry* entry);
// The text of the entry's file, as RegisterDevice writes it.
std::string SerializeDeviceEntry(const DeviceEntry& entry);

// Writes the entry (creating the folder when missing); `entry.entryFile`
// receives the file written. An owner pid of 0 becomes the caller's. False
// on I/O failure, when the folder fails CheckRegistryFolder, on a field
// holding a control character, and when another
// present entry already has the entry's COM number (writers are serialised
// by a lock file, so allocate again and retry).
bool RegisterDevice(const std::string& folder, DeviceEntry& entry);

// Removes an entry file written by RegisterDevice.
bool UnregisterDevice(const DeviceEntry& entry);

// Device path of COM `port` among present entries; empty when none.
std::string DevicePathOfCom(const std::string& folder, uint16_t port);

}  // namespace pelmo::registry
