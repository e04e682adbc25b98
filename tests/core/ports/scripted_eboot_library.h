// An EbootLibrary whose present devices are lists of friendly names per
// product id, changed by the test between enumerations through a hook run
// at every EbootGetDeviceNumber, or within one through a hook run at every
// EbootGetPresentDevicePath. Records every log line.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/platform_api/eboot_library.h"

namespace pelmo::test {

class ScriptedEbootLibrary : public EbootLibrary {
  public:
    // product id -> friendly names, in enumeration order.
    std::map<std::string, std::vector<std::string>> devices;
    // Called with the product id and the count of enumerations of it so far.
    std::function<void(const std::string& productId, int call)> onEnumerate;
    // Called with the product id and the index before EbootGetPresentDevicePath
    // looks at the devices: a device may come or go in the middle of an
    // enumeration.
    std::function<void(const std::string& productId, int index)> onDevicePath;
    // Indexes for which EbootGetPresentDevicePath reports "gone".
    std::vector<int> vanishing;
    std::vector<std::string> lines;
    std::map<std::string, int> enumerations;
    // USB location of a device by its friendly name; none when absent.
    std::map<std::string, std::string> locationOf;
    // What EbootDeviceChangeCount answers.
    uint64_t changes = 0;

    void EbootLogOn() override {}
    void EbootLogOff() override {}
    void EbootLogLine(const char* line) override { lines.emplace_back(line); }

    int EbootGetDeviceNumber(DeviceClassGuid, const char* productId, const char*) override {
        int call = enumerations[productId]++;
        if (onEnumerate) onEnumerate(productId, call);
        return static_cast<int>(devices[productId].size());
    }
    int EbootGetPresentDevicePath(DeviceClassGuid, const char* productId, const char*, int index,
                                  char* friendlyName, uint32_t friendlyNameSize, uint32_t*,
                                  char* devicePath, uint32_t devicePathSize, uint32_t*) override {
        if (onDevicePath) onDevicePath(productId, index);
        const auto& list = devices[productId];
        for (int v : vanishing) {
            if (v == index) return 0;
        }
        if (index < 0 || static_cast<size_t>(index) >= list.size()) return 0;
        snprintf(friendlyName, friendlyNameSize, "%s", list[static_cast<size_t>(index)].c_str());
        snprintf(devicePath, devicePathSize, "/dev/pts/%d", index);
        return 1;
    }

    int EbootGetPresentDeviceLocation(DeviceClassGuid, const char* productId, const char*,
                                      int index, char* friendlyName, uint32_t friendlyNameSize,
                                      char* location, uint32_t locationSize, char* serial,
                                      uint32_t serialSize) override {
        const auto& list = devices[productId];
        if (index < 0 || static_cast<size_t>(index) >= list.size()) return 0;
        const std::string& name = list[static_cast<size_t>(index)];
        auto it = locationOf.find(name);
        snprintf(friendlyName, friendlyNameSize, "%s", name.c_str());
        snprintf(location, locationSize, "%s", it == locationOf.end() ? "" : it->second.c_str());
        snprintf(serial, serialSize, "%s", "");
        return 1;
    }

    uint64_t EbootDeviceChangeCount() override { return changes; }

    bool Logged(const std::string& line) const {
        for (const auto& l : lines) {
            if (l == line) return true;
        }
        return false;
    }
    int CountLogged(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines) n += l == line;
        return n;
    }
};

inline std::string Vcom(int com) {
    return "MediaTek PreLoader USB VCOM (COM" + std::to_string(com) + ")";
}

}  // namespace pelmo::test
