// A bench for the port discovery and connect stages of a lane against
// virtual handsets: a temporary registry, a key pair, DA and authentication
// files written as an installation holds them, and the real flash, log and
// device, OS and SLA libraries installed in the platform record. Every test
// ends with no handset registered, no descriptor and no thread more than
// at its start.
#pragma once

#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lane/lane_context.h"
#include "core/platform_api/platform.h"
#include "platform/eboot/linux_eboot_library.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/os/linux_os_services.h"
#include "platform/os/system_clock.h"
#include "platform/sla/openssl_sla_library.h"
#include "recording_eboot_library.h"
#include "sim/handset/virtual_handset.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_prompt.h"
#include "tests/support/temp_folder.h"

namespace pelmo::integration {

int OpenFdCount();
// The threads of this process that can still run, by id; and those of them
// that are not in `before`.
std::set<int> LiveThreads();
std::vector<int> ThreadsBeyond(const std::set<int>& before);

// A stage running on a thread of its own. A test that fails before taking
// the result stops every slot, so the stage ends instead of hanging the run.
class LaneRun {
  public:
    explicit LaneRun(std::future<int> result) : m_result(std::move(result)) {}
    LaneRun(LaneRun&&) = default;
    ~LaneRun();
    int get() { return m_result.get(); }

  private:
    std::future<int> m_result;
};

class ConnectBench : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Link timing of the flash library; tests of silent handsets shorten it.
    virtual void ConfigureLink(flashlib::LinkConfig& link);

    // A handset of the built-in product: its reference and IMEI, its
    // information block where the product reads it, the bench's SLA key.
    sim::HandsetProfile Profile(const std::string& name) const;
    // Plugs a handset; null (and the test failed) when it cannot be.
    sim::VirtualHandset* Plug(const sim::HandsetProfile& profile);
    void UnplugAll();
    std::vector<uint8_t> FlashBytes(const sim::VirtualHandset& handset, uint64_t address,
                                    size_t length) const;

    // Every file of the registry folder but its lock: whatever a handset
    // wrote and did not take away, stale or not.
    std::vector<std::string> RegistryFiles() const;

    // Installs `clock` and `os` in place of the real ones until the test ends.
    void UseClock(Clock* clock, OsServices* os);

    // Runs `body` on a thread of its own, as a lane runs its stages.
    template <class Body>
    LaneRun RunOnLane(Body body) {
        return LaneRun(std::async(std::launch::async, std::move(body)));
    }
    // True once slot n shows the prompt a port search sets after its
    // baseline enumeration (the product's extended-info text).
    bool WaitForInsertPrompt(int n) const;

    // Builds the lane's records for slot n and connects to `port` as the
    // lane does.
    int ConnectLane(int n, uint16_t port);

    test::TempFolder m_dir;
    std::string m_registry;
    std::string m_keyPath;
    std::string m_daPath;
    std::string m_authPath;
    size_t m_daFileSize = 0;

    std::unique_ptr<LinuxEbootLibrary> m_ebootReal;
    std::unique_ptr<RecordingEbootLibrary> m_eboot;
    std::unique_ptr<LinuxOsServices> m_os;
    SystemClock m_clock;
    test::ScriptedPrompt m_prompt;
    std::unique_ptr<OpenSslSlaLibrary> m_sla;
    std::unique_ptr<flashlib::SerialFlashLibrary> m_flash;
    Platform m_platform;
    std::unique_ptr<test::PlatformGuard> m_guard;
    std::unique_ptr<test::PlatformGuard> m_override;
    std::unique_ptr<LaneContext> m_lane;
    std::vector<std::unique_ptr<sim::VirtualHandset>> m_handsets;

  private:
    int m_fdsAtStart = 0;
    std::set<int> m_threadsAtStart;
    std::string m_savedSettingsFile;
};

}  // namespace pelmo::integration
