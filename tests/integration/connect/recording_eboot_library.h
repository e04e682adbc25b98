// The real log and device library with every log line and every
// enumeration recorded, so a test can wait for a search to reach a point and
// read what it logged. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/eboot_library.h"

namespace pelmo::integration {

class RecordingEbootLibrary : public EbootLibrary {
  public:
    explicit RecordingEbootLibrary(EbootLibrary& real) : m_real(real) {}

    void EbootLogOn() override { m_real.EbootLogOn(); }
    void EbootLogOff() override { m_real.EbootLogOff(); }
    void EbootLogLine(const char* line) override {
        {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        }
        m_changed.notify_all();
        m_real.EbootLogLine(line);
    }
    int EbootGetDeviceNumber(DeviceClassGuid classGuid, const char* productId,
                             const char* vendorId) override {
        int count = m_real.EbootGetDeviceNumber(classGuid, productId, vendorId);
        {
            std::lock_guard lock(m_mutex);
            ++m_enumerations;
        }
        m_changed.notify_all();
        return count;
    }
    int EbootGetPresentDevicePath(DeviceClassGuid classGuid, const char* productId,
                                  const char* vendorId, int index, char* friendlyName,
                                  uint32_t friendlyNameSize, uint32_t* outValue1, char* devicePath,
                                  uint32_t devicePathSize, uint32_t* outValue2) override {
        return m_real.EbootGetPresentDevicePath(classGuid, productId, vendorId, index, friendlyName,
                                                friendlyNameSize, outValue1, devicePath,
                                                devicePathSize, outValue2);
    }
    int EbootGetPresentDeviceLocation(DeviceClassGuid classGuid, const char* productId,
                                      const char* vendorId, int index, char* friendlyName,
                                      uint32_t friendlyNameSize, char* location,
                                      uint32_t locationSize, char* serial,
                                      uint32_t serialSize) override {
        return m_real.EbootGetPresentDeviceLocation(classGuid, productId, vendorId, index,
                                                    friendlyName, friendlyNameSize, location,
                                                    locationSize, serial, serialSize);
    }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The lines that start with `prefix`, in order.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    long Enumerations() const {
        std::lock_guard lock(m_mutex);
        return m_enumerations;
    }
    // True once a line equal to `line` was logged (false after a generous
    // limit, so a broken search fails the test instead of hanging it).
    bool WaitForLine(const std::string& line) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kLimit, [&] {
            return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
        });
    }
    // True once `more` further enumerations than `since` have run.
    bool WaitForEnumerations(long since, long more) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kLimit, [&] { return m_enumerations >= since + more; });
    }

  private:
    static constexpr std::chrono::seconds kLimit{60};
    EbootLibrary& m_real;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    long m_enumerations = 0;
};

}  // namespace pelmo::integration
