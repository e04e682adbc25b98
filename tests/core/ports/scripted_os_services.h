// OsServices whose COM-port open test is a script; each open test moves a
// fake clock on, as a real open takes time. Handset claims are noted, and
// refused for the ports another tool process is said to hold.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "core/platform_api/os_services.h"
#include "tests/support/fake_clock.h"

namespace pelmo::test {

class ScriptedOsServices : public OsServices {
  public:
    explicit ScriptedOsServices(FakeClock* clock) : m_clock(clock) {}

    // The call number runs over all ports together, not per port.
    std::function<bool(uint16_t port, int call)> openTest = [](uint16_t, int) { return false; };
    int64_t msPerOpen = 250;
    int opens = 0;

    // Ports another tool process has claimed; every claim asked for and
    // every one given back.
    // With `elsewhereLetsGo` the other process gives its claim up right
    // after the first refusal.
    std::set<uint16_t> claimedElsewhere;
    bool elsewhereLetsGo = false;
    std::vector<uint16_t> claims;
    std::vector<uint16_t> releases;

    bool TryClaimHandset(uint16_t port, int* token) override {
        claims.push_back(port);
        if (claimedElsewhere.count(port) != 0) {
            if (elsewhereLetsGo) claimedElsewhere.erase(port);
            return false;
        }
        *token = port;
        return true;
    }
    void ReleaseHandsetClaim(int token) override {
        releases.push_back(static_cast<uint16_t>(token));
    }

    bool TestOpenComPort(uint16_t port) override {
        m_clock->Advance(msPerOpen);
        // The first script call gets 0, while opens already reads 1.
        return openTest(port, opens++);
    }
    std::string GetExecutablePath() override { return "/opt/pelmo/tool/pelmo"; }
    bool CreateFolder(const std::string&) override { return true; }
    bool SetCurrentFolder(const std::string&) override { return true; }
    bool ReadAdapterAddress(uint8_t*) override { return false; }
    bool GetFreeDiskSpace(const std::string&, uint64_t*) override { return false; }
    bool GetToolVersion(uint16_t*) override { return false; }
    bool StartProgram(const std::string&, const std::vector<std::string>&) override {
        return false;
    }
    bool GetTempFolder(std::string*) override { return false; }
    std::vector<std::string> ListFolder(const std::string&, const std::string&) override {
        return {};
    }

  private:
    FakeClock* m_clock;
};

}  // namespace pelmo::test
