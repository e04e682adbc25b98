// An EbootLibrary that only records log lines and has no devices.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/eboot_library.h"

namespace pelmo::test {

class FakeLogLibrary : public EbootLibrary {
  public:
    void EbootLogOn() override {}
    void EbootLogOff() override {}
    void EbootLogLine(const char* line) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(line);
    }
    int EbootGetDeviceNumber(DeviceClassGuid, const char*, const char*) override { return 0; }
    int EbootGetPresentDevicePath(DeviceClassGuid, const char*, const char*, int, char*, uint32_t,
                                  uint32_t*, char*, uint32_t, uint32_t*) override {
        return 0;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace pelmo::test
