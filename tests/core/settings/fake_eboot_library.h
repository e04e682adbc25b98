// A log library that records its switches; no devices.
#pragma once

#include <string>
#include <vector>

#include "core/platform_api/eboot_library.h"

namespace pelmo::test {

class FakeEbootLibrary : public EbootLibrary {
  public:
    std::vector<std::string> calls;
    std::vector<std::string> lines;

    void EbootLogOn() override { calls.push_back("EbootLogOn"); }
    void EbootLogOff() override { calls.push_back("EbootLogOff"); }
    void EbootLogLine(const char* line) override { lines.push_back(line); }
    int EbootGetDeviceNumber(DeviceClassGuid, const char*, const char*) override { return 0; }
    int EbootGetPresentDevicePath(DeviceClassGuid, const char*, const char*, int, char*, uint32_t,
                                  uint32_t*, char*, uint32_t, uint32_t*) override {
        return 0;
    }
};

}  // namespace pelmo::test
