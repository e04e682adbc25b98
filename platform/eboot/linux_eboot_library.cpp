#include "platform/eboot/linux_eboot_library.h"

#include <cstring>
#include <filesystem>

#include "core/messages/printable_text.h"

namespace pelmo {

namespace {

// Compares member by member, so the result does not depend on any padding the struct may have.
bool SameGuid(const DeviceClassGuid& a, const DeviceClassGuid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

// Copies at most size - 1 bytes and ends the text with a NUL, so a long text is cut rather than
// refused: "COM100" in a buffer of 4 becomes "COM". A null buffer or size 0 is skipped, which also
// keeps size - 1 from wrapping around.
void CopyCut(const std::string& text, char* out, uint32_t size) {
    if (out == nullptr || size == 0) return;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

LinuxEbootLibrary::LinuxEbootLibrary(EbootConfig config) : m_config(std::move(config)) {}

LinuxEbootLibrary::~LinuxEbootLibrary() {
    EbootLogOff();
}

void LinuxEbootLibrary::EbootLogOn() {
    // An unwritable log file leaves the log off.
    if (!m_config.logFile.empty()) m_log.Open(m_config.logFile);
}

void LinuxEbootLibrary::EbootLogOff() {
    m_log.Close();
}

void LinuxEbootLibrary::EbootLogLine(const char* line) {
    // While the log is off, the line is dropped before any text conversion is done.
    if (line == nullptr || !m_log.IsOpen()) return;
    // Lines carry handset and device texts: no raw byte reaches the file.
    m_log.Line(PrintableText(line));
}

uint64_t LinuxEbootLibrary::EbootDeviceChangeCount() {
    // Several threads may make the first call at once: one builds the watch and the others wait
    // for it, so m_watch is set when the return below uses it. With no sysfs root an empty string
    // takes the place of the device folder, because ListPresentDevices then reads no sysfs
    // devices.
    std::call_once(m_watchStarted, [this] {
        const DeviceSources& d = m_config.devices;
        // Real USB serial devices show as nodes of the device folder.
        m_watch = std::make_unique<DeviceWatch>(std::vector<std::string>{
            d.registryFolder, d.sysfsRoot.empty() ? std::string() : d.devFolder});
    });
    return m_watch->Changes();
}

bool LinuxEbootLibrary::LogIsOn() const {
    return m_log.IsOpen();
}

std::vector<registry::DeviceEntry> LinuxEbootLibrary::Matching(DeviceClassGuid classGuid,
                                                               const char* productId,
                                                               const char* vendorId) const {
    std::vector<registry::DeviceEntry> out;
    // Only the ports class has serial devices.
    if (!SameGuid(classGuid, kPortsClassGuid) || productId == nullptr || vendorId == nullptr) {
        return out;
    }
    std::vector<registry::RefusedEntry> refused;
    for (auto& e : ListPresentDevices(m_config.devices, &refused)) {
        if (HardwareIdMatches(e.hardwareId, vendorId, productId)) out.push_back(std::move(e));
    }
    LogRefused(refused);
    return out;
}

void LinuxEbootLibrary::LogRefused(const std::vector<registry::RefusedEntry>& refused) const {
    std::set<std::string> now;
    for (const registry::RefusedEntry& r : refused) now.insert(r.file + ": " + r.why);
    std::lock_guard<std::mutex> lock(m_refusedMutex);
    if (!m_log.IsOpen()) return;
    for (const std::string& line : now) {
        if (m_refusedLogged.count(line) == 0)
            m_log.Line(PrintableText("device registry entry refused: " + line));
    }
    // An entry mended and broken again is said again.
    m_refusedLogged = std::move(now);
}

bool LinuxEbootLibrary::Nth(DeviceClassGuid classGuid, const char* productId, const char* vendorId,
                            int index, registry::DeviceEntry* out) const {
    // Rejected before the scan, so a negative index costs no device listing.
    if (index < 0) return false;
    auto devices = Matching(classGuid, productId, vendorId);
    if (static_cast<size_t>(index) >= devices.size()) return false;
    *out = std::move(devices[static_cast<size_t>(index)]);
    return true;
}

int LinuxEbootLibrary::EbootGetDeviceNumber(DeviceClassGuid classGuid, const char* productId,
                                            const char* vendorId) {
    return static_cast<int>(Matching(classGuid, productId, vendorId).size());
}

int LinuxEbootLibrary::EbootGetPresentDevicePath(DeviceClassGuid classGuid, const char* productId,
                                                 const char* vendorId, int index,
                                                 char* friendlyName, uint32_t friendlyNameSize,
                                                 uint32_t* outValue1, char* devicePath,
                                                 uint32_t devicePathSize, uint32_t* outValue2) {
    // The buffers are emptied first, so a failed lookup leaves empty texts instead of the caller's
    // old content. The two out values are written on success only.
    CopyCut("", friendlyName, friendlyNameSize);
    CopyCut("", devicePath, devicePathSize);
    registry::DeviceEntry e;
    if (!Nth(classGuid, productId, vendorId, index, &e)) return 0;
    CopyCut(e.friendlyName, friendlyName, friendlyNameSize);
    CopyCut(e.devicePath, devicePath, devicePathSize);
    // The sizes come from the full texts, not from the cut copies, so a value above the buffer
    // size tells the caller that the text was cut. A name of 20 bytes reports 21.
    if (outValue1 != nullptr) *outValue1 = static_cast<uint32_t>(e.friendlyName.size() + 1);
    if (outValue2 != nullptr) *outValue2 = static_cast<uint32_t>(e.devicePath.size() + 1);
    return 1;
}

int LinuxEbootLibrary::EbootGetPresentDeviceLocation(DeviceClassGuid classGuid,
                                                     const char* productId, const char* vendorId,
                                                     int index, char* friendlyName,
                                                     uint32_t friendlyNameSize, char* location,
                                                     uint32_t locationSize, char* serial,
                                                     uint32_t serialSize) {
    // Emptied first for the same reason as in EbootGetPresentDevicePath. No needed sizes are
    // reported here, and the return value is 1 even when a text was cut.
    CopyCut("", friendlyName, friendlyNameSize);
    CopyCut("", location, locationSize);
    CopyCut("", serial, serialSize);
    registry::DeviceEntry e;
    if (!Nth(classGuid, productId, vendorId, index, &e)) return 0;
    CopyCut(e.friendlyName, friendlyName, friendlyNameSize);
    CopyCut(e.location, location, locationSize);
    CopyCut(e.serial, serial, serialSize);
    return 1;
}

}  // namespace pelmo
