// OS services that answer from fields and record the folder calls instead
// of touching the file system.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/platform_api/os_services.h"

namespace pelmo::test {

class FakeOsServices : public OsServices {
  public:
    std::string exePath;
    bool hasAdapter = true;
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::vector<std::string> created;
    std::vector<std::string> currentFolders;

    std::string GetExecutablePath() override { return exePath; }
    bool CreateFolder(const std::string& path) override {
        created.push_back(path);
        return true;
    }
    bool SetCurrentFolder(const std::string& path) override {
        currentFolders.push_back(path);
        return true;
    }
    bool TestOpenComPort(uint16_t) override { return false; }
    bool ReadAdapterAddress(uint8_t out[6]) override {
        if (!hasAdapter) return false;
        std::memcpy(out, mac, 6);
        return true;
    }
    bool GetFreeDiskSpace(const std::string&, uint64_t*) override { return false; }
    bool GetToolVersion(uint16_t[4]) override { return false; }
    bool StartProgram(const std::string&, const std::vector<std::string>&) override {
        return false;
    }
    bool GetTempFolder(std::string*) override { return false; }
    std::vector<std::string> ListFolder(const std::string&, const std::string&) override {
        return {};
    }
};

}  // namespace pelmo::test
