// The log and device library on Linux: a debug log file written with
// spdlog and rotated by size (RotatingLog), and the present serial devices of the device registry
// and of sysfs.
//
// The log writes what callers hand it; callers never pass a secret
// (passwords, keys, server credentials stay out of log lines).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/platform_api/eboot_library.h"
#include "platform/eboot/device_watch.h"
#include "platform/eboot/present_devices.h"
#include "platform/logfile/rotating_log.h"

namespace pelmo {

struct EbootConfig {
    DeviceSources devices;
    std::string logFile;  // debug log; empty keeps the log off
};

class LinuxEbootLibrary : public EbootLibrary {
  public:
    explicit LinuxEbootLibrary(EbootConfig config);
    ~LinuxEbootLibrary() override;
    LinuxEbootLibrary(const LinuxEbootLibrary&) = delete;
    LinuxEbootLibrary& operator=(const LinuxEbootLibrary&) = delete;

    // Opens (appends to) the log file; stays off when it cannot be opened.
    void EbootLogOn() override;
    void EbootLogOff() override;
    void EbootLogLine(const char* line) override;

    int EbootGetDeviceNumber(DeviceClassGuid classGuid, const char* productId,
                             const char* vendorId) override;
    // *outValue1 and *outValue2 receive the sizes the name and the path
    // need, terminator included.
    int EbootGetPresentDevicePath(DeviceClassGuid classGuid, const char* productId,
                                  const char* vendorId, int index, char* friendlyName,
                                  uint32_t friendlyNameSize, uint32_t* outValue1, char* devicePath,
                                  uint32_t devicePathSize, uint32_t* outValue2) override;
    int EbootGetPresentDeviceLocation(DeviceClassGuid classGuid, const char* productId,
                                      const char* vendorId, int index, char* friendlyName,
                                      uint32_t friendlyNameSize, char* location,
                                      uint32_t locationSize, char* serial,
                                      uint32_t serialSize) override;

    // Changes of the registry folder and of the device folder, watched from
    // the first call on.
    uint64_t EbootDeviceChangeCount() override;

    bool LogIsOn() const;

  private:
    std::vector<registry::DeviceEntry> Matching(DeviceClassGuid classGuid, const char* productId,
                                                const char* vendorId) const;
    // The index-th of Matching; false when there is none.
    bool Nth(DeviceClassGuid classGuid, const char* productId, const char* vendorId, int index,
             registry::DeviceEntry* out) const;

    // Logs each refused registry entry once while it stays refused.
    void LogRefused(const std::vector<registry::RefusedEntry>& refused) const;

    EbootConfig m_config;
    mutable RotatingLog m_log;
    mutable std::mutex m_refusedMutex;
    mutable std::set<std::string> m_refusedLogged;  // "file: why", under m_refusedMutex
    std::once_flag m_watchStarted;
    std::unique_ptr<DeviceWatch> m_watch;  // set once, under m_watchStarted
};

}  // namespace pelmo
