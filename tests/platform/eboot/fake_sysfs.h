// A sysfs tree in a temporary folder with USB serial devices laid out as
// the kernel does: class/tty/<tty> links into devices/, the tty's "device"
// link points at the USB interface (ttyACM) or the usb-serial port
// (ttyUSB), and idVendor/idProduct/product sit on the USB device above.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelmo::test {

class FakeSysfs {
  public:
    explicit FakeSysfs(std::string root) : m_root(std::move(root)) {
        std::filesystem::create_directories(m_root + "/class/tty");
    }

    const std::string& Root() const { return m_root; }

    // A USB device at devices/usb1/<port> with the given attributes; an
    // empty product or serial leaves the attribute out.
    std::string AddUsbDevice(const std::string& port, const std::string& vid,
                             const std::string& pid, const std::string& product,
                             const std::string& serial = "") {
        std::string dir = m_root + "/devices/usb1/" + port;
        std::filesystem::create_directories(dir);
        Write(dir + "/idVendor", vid + "\n");
        Write(dir + "/idProduct", pid + "\n");
        if (!product.empty()) Write(dir + "/product", product + "\n");
        if (!serial.empty()) Write(dir + "/serial", serial + "\n");
        return dir;
    }

    // The device at devices/usb1/<port> re-enumerates under new ids (a boot
    // ROM that comes back as its high-speed port on the same socket).
    void Reenumerate(const std::string& port, const std::string& pid) {
        Write(m_root + "/devices/usb1/" + port + "/idProduct", pid + "\n");
    }

    // A tty under a USB device (or any folder) as ttyACM or ttyUSB lay it out.
    void AddTty(const std::string& parentDir, const std::string& tty) {
        std::string iface = parentDir + "/" + Base(parentDir) + ":1.0";
        std::string deviceDir = iface;
        if (tty.rfind("ttyUSB", 0) == 0) deviceDir = iface + "/" + tty;
        std::string ttyDir = deviceDir + "/tty/" + tty;
        std::filesystem::create_directories(ttyDir);
        Write(ttyDir + "/dev", "166:0\n");
        std::filesystem::create_symlink(deviceDir, ttyDir + "/device");
        std::filesystem::create_symlink(ttyDir, m_root + "/class/tty/" + tty);
    }

    // A tty with no device link (virtual console, pty).
    void AddVirtualTty(const std::string& tty) {
        std::string dir = m_root + "/devices/virtual/tty/" + tty;
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(dir, m_root + "/class/tty/" + tty);
    }

    void Unplug(const std::string& tty) { std::filesystem::remove(m_root + "/class/tty/" + tty); }

  private:
    static std::string Base(const std::string& dir) { return dir.substr(dir.rfind('/') + 1); }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    std::string m_root;
};

}  // namespace pelmo::test
