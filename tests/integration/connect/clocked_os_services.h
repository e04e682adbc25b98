// The real OS services, with every COM-port open test moving a fake clock
// on, as a real open takes time: the 30-second wait for a known port then
// runs against real devices in a moment.
#pragma once

#include "core/platform_api/os_services.h"
#include "tests/support/fake_clock.h"

namespace pelmo::integration {

class ClockedOsServices : public OsServices {
  public:
    ClockedOsServices(OsServices& real, test::FakeClock& clock) : m_real(real), m_clock(clock) {}

    static constexpr int64_t kMsPerOpen = 100;

    bool TestOpenComPort(uint16_t port) override {
        m_clock.Advance(kMsPerOpen);
        return m_real.TestOpenComPort(port);
    }
    std::string GetExecutablePath() override { return m_real.GetExecutablePath(); }
    bool CreateFolder(const std::string& path) override { return m_real.CreateFolder(path); }
    bool SetCurrentFolder(const std::string& path) override {
        return m_real.SetCurrentFolder(path);
    }
    bool ReadAdapterAddress(uint8_t mac[6]) override { return m_real.ReadAdapterAddress(mac); }
    bool GetFreeDiskSpace(const std::string& path, uint64_t* freeBytes) override {
        return m_real.GetFreeDiskSpace(path, freeBytes);
    }
    bool GetToolVersion(uint16_t version[4]) override { return m_real.GetToolVersion(version); }
    bool StartProgram(const std::string& program, const std::vector<std::string>& args) override {
        return m_real.StartProgram(program, args);
    }
    bool GetTempFolder(std::string* folder) override { return m_real.GetTempFolder(folder); }
    std::vector<std::string> ListFolder(const std::string& folder,
                                        const std::string& suffix) override {
        return m_real.ListFolder(folder, suffix);
    }

  private:
    OsServices& m_real;
    test::FakeClock& m_clock;
};

}  // namespace pelmo::integration
