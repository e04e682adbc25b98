// OS services that answer from fields set by the test and record what they
// are asked instead of touching the system: created and current folders,
// free-space queries and started programs (never run). By default the
// adapter address is known and the tool's version, the temporary folder and
// the free disk space are not; programs do not start.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/os_services.h"

namespace pelmo::test {

class FakeOsServices : public OsServices {
  public:
    struct Started {
        std::string program;
        std::vector<std::string> args;
    };

    std::string exePath;
    bool hasAdapter = true;
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::vector<std::string> created;
    std::vector<std::string> currentFolders;
    bool versionKnown = false;
    uint16_t toolVersion[4] = {1, 0, 1, 17};
    std::string tempFolder;
    bool freeSpaceKnown = false;
    uint64_t freeSpace = 0;
    bool startSucceeds = false;
    std::vector<Started> started;
    std::vector<std::string> freeSpaceQueries;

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
    bool GetFreeDiskSpace(const std::string& path, uint64_t* freeBytes) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        freeSpaceQueries.push_back(path);
        if (!freeSpaceKnown) return false;
        *freeBytes = freeSpace;
        return true;
    }
    bool GetToolVersion(uint16_t version[4]) override {
        if (!versionKnown) return false;
        for (int i = 0; i < 4; ++i) version[i] = toolVersion[i];
        return true;
    }
    bool StartProgram(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        started.push_back({program, args});
        return startSucceeds;
    }
    bool GetTempFolder(std::string* folder) override {
        if (tempFolder.empty()) return false;
        *folder = tempFolder;
        return true;
    }
    std::vector<std::string> ListFolder(const std::string&, const std::string&) override {
        return {};
    }

  private:
    std::mutex m_mutex;
};

// The installed tool as the services see it: executable path, version
// 1.0.1.17, free space known, programs start.
inline void SetUpInstalledTool(FakeOsServices& os) {
    os.exePath = "/opt/pelmo/tool/pelmo";
    os.hasAdapter = false;
    os.versionKnown = true;
    os.freeSpaceKnown = true;
    os.startSucceeds = true;
}

}  // namespace pelmo::test
