#include "platform/eboot/present_devices.h"

#include <algorithm>
#include <cctype>

#include "platform/eboot/usb_serial_devices.h"

namespace pelmo {

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

bool IsHexId(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

}  // namespace

std::vector<registry::DeviceEntry> ListPresentDevices(
    const DeviceSources& sources, std::vector<registry::RefusedEntry>* refused) {
    std::vector<registry::DeviceEntry> out;
    if (!sources.registryFolder.empty())
        out = registry::ListDevices(sources.registryFolder, refused);
    if (!sources.sysfsRoot.empty()) {
        for (auto& e : sysfs::ListUsbSerialDevices(sources.sysfsRoot, sources.devFolder)) {
            out.push_back(std::move(e));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.comNumber < b.comNumber; });
    return out;
}

std::string DevicePathOfComPort(const DeviceSources& sources, uint16_t port) {
    if (port == 0) return {};
    for (const auto& e : ListPresentDevices(sources)) {
        if (e.comNumber == port) return e.devicePath;
    }
    return {};
}

bool HardwareIdMatches(const std::string& hardwareId, const std::string& vendorId,
                       const std::string& productId) {
    // Requiring four hex digits also rules out empty ids, which would otherwise equal the empty
    // vid and pid of a hardware id without those fields.
    if (!IsHexId(vendorId) || !IsHexId(productId)) return false;
    if (hardwareId.size() < 4 || !EqualNoCase(hardwareId.substr(0, 4), "USB\\")) return false;
    std::string vid, pid;
    size_t pos = 4;
    // Splits the rest at '&': "USB\VID_12ab&PID_34CD&MI_00" gives vid "12ab" and pid "34CD", and
    // MI_00 is ignored. The last field sets pos to size + 1, which ends the loop; after a trailing
    // '&' pos equals the size, where substr still returns an empty text.
    while (pos <= hardwareId.size()) {
        size_t amp = hardwareId.find('&', pos);
        if (amp == std::string::npos) amp = hardwareId.size();
        std::string field = hardwareId.substr(pos, amp - pos);
        if (field.size() > 4 && EqualNoCase(field.substr(0, 4), "VID_")) vid = field.substr(4);
        if (field.size() > 4 && EqualNoCase(field.substr(0, 4), "PID_")) pid = field.substr(4);
        pos = amp + 1;
    }
    return EqualNoCase(vid, vendorId) && EqualNoCase(pid, productId);
}

}  // namespace pelmo
