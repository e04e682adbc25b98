// Interface of the log and device library: the debug log and the
// enumeration of present serial-port devices by USB identity.
#pragma once

#include <cstdint>

namespace pelmo {

struct DeviceClassGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Serial/parallel port setup class.
constexpr DeviceClassGuid kPortsClassGuid = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

class EbootLibrary {
public:
    virtual ~EbootLibrary() = default;

    // Debug log switches and lines; any thread, non-blocking apart from the
    // file append. A line is dropped while the log is off.
    virtual void EbootLogOn() = 0;
    virtual void EbootLogOff() = 0;
    virtual void EbootLogLine(const char* line) = 0;

    // Number of present devices of the class whose hardware id carries both
    // ids. Any thread; reads the device registry and sysfs.
    virtual int EbootGetDeviceNumber(DeviceClassGuid classGuid, const char* productId,
                                     const char* vendorId) = 0;
    // Non-zero when the index-th such device exists; fills the friendly
    // name (ending in "(COM<n>)") and the device path, each cut to its
    // buffer size and always terminated.
    virtual int EbootGetPresentDevicePath(DeviceClassGuid classGuid, const char* productId,
                                          const char* vendorId, int index, char* friendlyName,
                                          uint32_t friendlyNameSize, uint32_t* outValue1,
                                          char* devicePath, uint32_t devicePathSize,
                                          uint32_t* outValue2) = 0;
    // The index-th such device as EbootGetPresentDevicePath counts them, with
    // its USB location (where it is plugged, kept when the device
    // re-enumerates in another mode: "1-1.4") and its USB serial number, all
    // three from one look at the sources so that they belong together. Each
    // text is cut to its buffer size and always terminated; a location or
    // serial the source does not know is left empty. Non-zero when the
    // device exists. Any thread; reads the device registry and sysfs. A
    // library that knows no locations keeps this default, which reports no
    // device, and every lane then takes the serialised high-speed search.
    virtual int EbootGetPresentDeviceLocation(DeviceClassGuid classGuid, const char* productId,
                                              const char* vendorId, int index, char* friendlyName,
                                              uint32_t friendlyNameSize, char* location,
                                              uint32_t locationSize, char* serial,
                                              uint32_t serialSize) {
        (void)classGuid, (void)productId, (void)vendorId, (void)index;
        (void)friendlyNameSize, (void)locationSize, (void)serialSize;
        if (friendlyName != nullptr && friendlyNameSize != 0) *friendlyName = '\0';
        if (location != nullptr && locationSize != 0) *location = '\0';
        if (serial != nullptr && serialSize != 0) *serial = '\0';
        return 0;
    }

    // A count that moves on whenever the present devices may have changed
    // (a device came or went). A search that polls the devices waits for it
    // to move, its poll interval at most, and then looks again at once. Any
    // thread, non-blocking. A library that cannot watch keeps this default,
    // which never moves: searches then look once per poll interval.
    virtual uint64_t EbootDeviceChangeCount() { return 0; }
};

}  // namespace pelmo
