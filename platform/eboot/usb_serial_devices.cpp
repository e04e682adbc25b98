/*
 * Builds registry-style entries for USB serial ports from the tty class folder of a sysfs tree.
 * Each name there is first turned into a COM number, which drops other ttys; then its device link
 * is resolved and the folders above are climbed until the USB ids are found. Texts read from the
 * device are checked or reduced to printable ASCII before they enter an entry. A tty without such
 * a parent is left out, and a root or class folder that cannot be opened gives an empty list.
 */
#include "platform/eboot/usb_serial_devices.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <dirent.h>

#include "platform/eboot/sysfs_attribute.h"

namespace pelmo::sysfs {

namespace {

// Also limits the serial and the location, counted after unwanted bytes are dropped.
constexpr size_t kMaxProductName = 64;

// Index k of "<prefix><k>", or -1.
long TtyIndex(const std::string& name, const char* prefix) {
    std::string p = prefix;
    if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) return -1;
    long value = 0;
    const char* first = name.data() + p.size();
    const char* last = name.data() + name.size();
    auto [end, ec] = std::from_chars(first, last, value);
    // The number must fill the whole rest of the name, so "ttyUSB1x" fails. The limit of 60000
    // leaves room for the largest offset ComNumberOfTty adds: 60000 + 2000 = 62000 still fits in
    // 16 bits.
    if (ec != std::errc() || end != last || value < 0 || value > 60000) return -1;
    return value;
}

bool IsHex4(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Keeps the first 64 printable ASCII characters and then trims spaces at both ends, so the result
// can be shorter than 64 even for a long input. If nothing remains, a general name is used, so a
// friendly name is never just the COM suffix.
std::string CleanProductName(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) out.push_back(c);
        if (out.size() == kMaxProductName) break;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    size_t lead = out.find_first_not_of(' ');
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    return out.empty() ? "USB Serial Device" : out;
}

// Returns an empty text when the path cannot be resolved. Given a null buffer, realpath allocates
// one itself, which has to be freed here.
std::string RealPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string out = resolved;
    free(resolved);
    return out;
}

// The serial number attribute, printable ASCII only; empty when absent.
std::string CleanSerial(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        // Unlike in the product name, spaces are dropped too, wherever they stand.
        if (u > 0x20 && u < 0x7F) out.push_back(c);
        if (out.size() == kMaxProductName) break;
    }
    return out;
}

struct UsbParent {
    std::string vid;
    std::string pid;
    std::string product;
    std::string location;  // the USB device's sysfs name: bus and port chain
    std::string serial;
};

// Walks from the tty's device folder up to the USB device that carries
// idVendor and idProduct, never leaving the sysfs root.
bool FindUsbParent(const std::string& root, const std::string& deviceLink, UsbParent* parent) {
    // The climb needs the resolved path: the device entry is a link into the device tree, and
    // cutting names off the unresolved path would lead up through the class folder instead.
    std::string dir = RealPath(deviceLink);
    if (dir.empty() || dir.compare(0, root.size(), root) != 0) return false;
    // Tries at most eight folders, beginning with the device folder itself, and stops at the root.
    // For ".../1-1.4/1-1.4:1.0" the interface folder has no idVendor, so the second round finds
    // the ids in "1-1.4".
    for (int depth = 0; depth < 8 && dir.size() > root.size(); ++depth) {
        std::string v, p;
        if (ReadAttribute(dir + "/idVendor", &v) && ReadAttribute(dir + "/idProduct", &p)) {
            // The nearest folder with both ids decides. Malformed ids end the search, since a
            // folder further up could be a hub with ids of its own.
            if (!IsHex4(v) || !IsHex4(p)) return false;
            parent->vid = Upper(v);
            parent->pid = Upper(p);
            std::string text;
            parent->product = CleanProductName(ReadAttribute(dir + "/product", &text) ? text : "");
            parent->serial = ReadAttribute(dir + "/serial", &text) ? CleanSerial(text) : "";
            // "1-1.4": bus 1, root port 1, hub port 4; the same for every
            // mode the device enumerates in on that socket.
            parent->location = CleanSerial(dir.substr(dir.rfind('/') + 1));
            return true;
        }
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos) return false;
        dir.resize(slash);
    }
    return false;
}

}  // namespace

// For example, ttyACM5 gives 105 and ttyACM100 gives 1100; ttyUSB55 gives 255 and ttyUSB56 gives
// 2056. The split points keep the low ranges apart, at 100 to 199 and 200 to 255.
uint16_t ComNumberOfTty(const std::string& ttyName) {
    long acm = TtyIndex(ttyName, "ttyACM");
    if (acm >= 0) return static_cast<uint16_t>(acm < 100 ? 100 + acm : 1000 + acm);
    long usb = TtyIndex(ttyName, "ttyUSB");
    if (usb >= 0 && usb <= 63535) return static_cast<uint16_t>(usb < 56 ? 200 + usb : 2000 + usb);
    return 0;
}

std::vector<registry::DeviceEntry> ListUsbSerialDevices(const std::string& sysfsRoot,
                                                        const std::string& devFolder) {
    std::vector<registry::DeviceEntry> out;
    std::string root = RealPath(sysfsRoot);
    if (root.empty()) return out;
    std::string ttyFolder = root + "/class/tty";
    DIR* dir = opendir(ttyFolder.c_str());
    if (dir == nullptr) return out;
    std::string devPrefix = devFolder;
    // Accepts the folder with or without its final slash: "/dev" and "/dev/" both lead to
    // "/dev/ttyUSB0".
    if (devPrefix.empty() || devPrefix.back() != '/') devPrefix += '/';
    while (struct dirent* de = readdir(dir)) {
        std::string name = de->d_name;
        uint16_t com = ComNumberOfTty(name);
        // This also skips the "." and ".." entries of the folder.
        if (com == 0) continue;
        UsbParent parent;
        if (!FindUsbParent(root, ttyFolder + "/" + name + "/device", &parent)) continue;
        registry::DeviceEntry e;
        e.hardwareId = "USB\\VID_" + parent.vid + "&PID_" + parent.pid;
        e.friendlyName = parent.product + " (COM" + std::to_string(com) + ")";
        e.location = parent.location;
        e.serial = parent.serial;
        e.devicePath = devPrefix + name;
        e.comNumber = com;
        out.push_back(std::move(e));
    }
    closedir(dir);
    // readdir promises no order, so the entries are sorted here.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.comNumber < b.comNumber; });
    return out;
}

}  // namespace pelmo::sysfs
