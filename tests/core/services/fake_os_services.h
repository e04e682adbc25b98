// OS services with scripted answers: the tool's version, the temporary
// folder and the free disk space are set by the test; started programs are
// recorded, never run.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/os_services.h"

namespace pelmo::test {

// Answers OS calls from public fields that a test sets beforehand, and keeps lists of what was
// asked for the test to check afterwards. The mutex covers only the calls that append to those
// lists, so set the fields before threads start and read the lists once they have ended.
class FakeOsServices : public OsServices {
  public:
    struct Started {
        std::string program;
        std::vector<std::string> args;
    };

    std::string GetExecutablePath() override { return exePath; }
    bool CreateFolder(const std::string&) override { return true; }
    bool SetCurrentFolder(const std::string&) override { return true; }
    bool TestOpenComPort(uint16_t) override { return false; }
    bool ReadAdapterAddress(uint8_t*) override { return false; }
    bool GetFreeDiskSpace(const std::string& path, uint64_t* freeBytes) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the check, so a query that fails is listed too; on failure *freeBytes
        // stays untouched.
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
        // A start that is set to fail is still recorded.
        started.push_back({program, args});
        return startSucceeds;
    }
    bool GetTempFolder(std::string* folder) override {
        // An empty tempFolder, the default, means there is none: the call fails and leaves *folder
        // as it was.
        if (tempFolder.empty()) return false;
        *folder = tempFolder;
        return true;
    }
    std::vector<std::string> ListFolder(const std::string&, const std::string&) override {
        return {};
    }

    std::string exePath = "/opt/pelmo/tool/pelmo";
    bool versionKnown = true;
    uint16_t toolVersion[4] = {1, 0, 1, 17};
    std::string tempFolder;
    bool freeSpaceKnown = true;
    // With freeSpaceKnown left true, the default is a successful query that reports a full disk.
    uint64_t freeSpace = 0;
    bool startSucceeds = true;
    std::vector<Started> started;
    std::vector<std::string> freeSpaceQueries;

  private:
    std::mutex m_mutex;
};

}  // namespace pelmo::test
