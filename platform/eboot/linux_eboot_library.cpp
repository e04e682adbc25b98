#include "platform/eboot/linux_eboot_library.h"

#include <cstring>
#include <filesystem>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "core/app/private_file.h"
#include "core/messages/printable_text.h"

namespace pelmo {

namespace {

bool SameGuid(const DeviceClassGuid& a, const DeviceClassGuid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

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
    std::lock_guard<std::mutex> lock(m_logMutex);
    if (m_log || m_config.logFile.empty()) return;
    // The log names users and IMEIs: the file is made private before the
    // sink opens it by name.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(m_config.logFile).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (!MakePrivateFile(m_config.logFile)) return;
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(m_config.logFile, false);
        auto logger = std::make_shared<spdlog::logger>("eboot", std::move(sink));
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %v");
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);  // a crash keeps every line
        m_log = std::move(logger);
    } catch (const std::exception&) {
        // Unwritable log file: the log stays off.
    }
}

void LinuxEbootLibrary::EbootLogOff() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    if (m_log) m_log->flush();
    m_log.reset();
}

void LinuxEbootLibrary::EbootLogLine(const char* line) {
    if (line == nullptr) return;
    std::lock_guard<std::mutex> lock(m_logMutex);
    if (!m_log) return;
    try {
        // Lines carry handset and device texts: no raw byte reaches the file.
        const std::string text = PrintableText(line);
        m_log->log(spdlog::level::info, spdlog::string_view_t(text));
    } catch (const std::exception&) {
        // A full disk loses the line, never the caller.
    }
}

bool LinuxEbootLibrary::LogIsOn() const {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log != nullptr;
}

std::vector<registry::DeviceEntry> LinuxEbootLibrary::Matching(DeviceClassGuid classGuid,
                                                               const char* productId,
                                                               const char* vendorId) const {
    std::vector<registry::DeviceEntry> out;
    // Only the ports class has serial devices.
    if (!SameGuid(classGuid, kPortsClassGuid) || productId == nullptr || vendorId == nullptr) {
        return out;
    }
    for (auto& e : ListPresentDevices(m_config.devices)) {
        if (HardwareIdMatches(e.hardwareId, vendorId, productId)) out.push_back(std::move(e));
    }
    return out;
}

bool LinuxEbootLibrary::Nth(DeviceClassGuid classGuid, const char* productId, const char* vendorId,
                            int index, registry::DeviceEntry* out) const {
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
    CopyCut("", friendlyName, friendlyNameSize);
    CopyCut("", devicePath, devicePathSize);
    registry::DeviceEntry e;
    if (!Nth(classGuid, productId, vendorId, index, &e)) return 0;
    CopyCut(e.friendlyName, friendlyName, friendlyNameSize);
    CopyCut(e.devicePath, devicePath, devicePathSize);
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
