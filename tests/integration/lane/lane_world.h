// Real lanes against virtual handsets: every stand-in of the platform
// (flash, SLA, eboot, OS, inet, FOTA, system clock), handles set up as the
// page does at start, an installation root in a temporary folder with a
// local package built by pelmo-pack's library, and the sim server on
// loopback with the FOTA routes and the upgrade server's folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_api/platform.h"
#include "sim/handset/virtual_handset.h"
#include "sim/server/sim_server.h"
#include "tests/core/network/fota_test_pki.h"
#include "tests/support/scripted_prompt.h"

namespace pelmo::test {

// Records every log line the lanes write and passes it on to the real library.
class RecordingEboot : public EbootLibrary {
  public:
    explicit RecordingEboot(EbootLibrary* real) : m_real(real) {}
    void EbootLogOn() override { m_real->EbootLogOn(); }
    void EbootLogOff() override { m_real->EbootLogOff(); }
    void EbootLogLine(const char* line) override;
    int EbootGetDeviceNumber(DeviceClassGuid guid, const char* pid, const char* vid) override {
        return m_real->EbootGetDeviceNumber(guid, pid, vid);
    }
    int EbootGetPresentDevicePath(DeviceClassGuid guid, const char* pid, const char* vid, int index,
                                  char* name, uint32_t nameSize, uint32_t* nameLen, char* path,
                                  uint32_t pathSize, uint32_t* pathLen) override {
        return m_real->EbootGetPresentDevicePath(guid, pid, vid, index, name, nameSize, nameLen,
                                                 path, pathSize, pathLen);
    }
    int EbootGetPresentDeviceLocation(DeviceClassGuid guid, const char* pid, const char* vid,
                                      int index, char* name, uint32_t nameSize, char* location,
                                      uint32_t locationSize, char* serial,
                                      uint32_t serialSize) override {
        return m_real->EbootGetPresentDeviceLocation(guid, pid, vid, index, name, nameSize,
                                                     location, locationSize, serial, serialSize);
    }
    std::vector<std::string> Lines() const;
    // Runs `hook` on the logging thread after each line is recorded, before
    // the line's writer goes on: a test acts at that point of a lane.
    void OnLine(std::function<void(const std::string& line)> hook);

  private:
    EbootLibrary* m_real;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::function<void(const std::string&)> m_hook;
};

// One image of a package: file name, the region it is loaded into, bytes.
struct PackageImage {
    std::string name;
    std::string region;
    std::string bytes;
};

// Deterministic bytes of a given length, different for every seed text.
std::string ImageContent(const std::string& seed, size_t size);

class LaneWorld : public ::testing::Test {
  public:
    static constexpr const char* kRefA = "QX71EU0100001";
    static constexpr const char* kRefB = "QX71EU0200001";

    LaneWorld();
    ~LaneWorld() override;
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Region begin addresses of the package scatters.
    static uint64_t RegionBegin(const std::string& region);
    // Scatter text of that layout, with or without the CUSTPACK region.
    static std::string ScatterText(bool withCustpack);

    // The local package: kRefA with every image and CUSTPACK, kRefB without
    // CUSTPACK (its own scatter).
    void BuildLocalPackage();
    const std::vector<PackageImage>& LocalImages(const std::string& cuRef) const {
        return m_localImages.at(cuRef);
    }

    // Sim server with the upgrade server's folder and a FOTA package per
    // entry of `packages` ({cuRef, files, faults}). Installs the inet and
    // FOTA libraries into the platform.
    void StartServer(const nlohmann::json& packages);
    std::string FotaPackageFolder(const std::string& cuRef) const;
    // Writes (or with empty text removes) an IMEI authorization file on the
    // upgrade server.
    void ServeImeiList(const std::string& cuRef, const std::string& text);

    sim::HandsetProfile Profile(const std::string& cuRef, const std::string& imei) const;
    // Plugs a handset and gives slot `n` its port; its COM number.
    uint16_t PlugFor(int n, const sim::HandsetProfile& profile);
    sim::VirtualHandset& Handset(int n) { return *m_handsets.at(n); }
    std::vector<uint8_t> FlashBytes(int n, uint64_t address, size_t length);

    // Starts the lanes through the slot rules as the page does, then waits
    // for every one to end. Their results by slot.
    void StartLanes(const std::vector<int>& slots, int32_t mode);
    void WaitLanes();
    int Result(int n) const { return m_results[n].load(); }
    // The slot of the lane that runs on the calling thread; -1 on any other
    // thread.
    static int LaneOfThisThread();
    // The status texts a slot showed while its lane ran, in order, as a
    // watcher that looks every millisecond saw them: a text the lane
    // replaces at once may be missing, a text it never showed is not there.
    std::vector<std::string> StatusesOf(int n) const;
    // Stops slot n (as the page's Stop) once its status begins with `prefix`.
    void StopWhenStatus(int n, const std::string& prefix);

    std::vector<std::string> Boxes() const { return m_prompt.Messages(); }
    // Lane n on `port` ended with exactly one box, its failure report for
    // `code`, and left no NCK record.
    void ExpectFailedWithoutRecord(int n, uint16_t port, int code) const;
    std::vector<std::string> LogLines() const { return m_eboot->Lines(); }
    // Runs `action` once, on the lane's thread, right after a lane logs a
    // line that contains `text`.
    void OnceAfterLine(const std::string& text, std::function<void()> action);
    std::vector<std::string> NckRecords() const;
    size_t CountLines(const std::string& text) const;

  protected:
    static TempFolder* s_keys;
    TempFolder m_dir;
    std::string m_root;
    std::string m_registry;
    std::map<std::string, std::vector<PackageImage>> m_localImages;

    struct Libraries;
    std::unique_ptr<Libraries> m_libs;
    std::unique_ptr<RecordingEboot> m_eboot;
    ScriptedPrompt m_prompt;
    Platform m_platform;
    Platform m_saved;
    std::unique_ptr<sim::SimServer> m_server;
    std::map<int, std::unique_ptr<sim::VirtualHandset>> m_handsets;
    int m_fdsAtStart = 0;

    std::atomic<int> m_results[8];
    std::atomic<bool> m_watching{false};
    std::thread m_watcher;
    mutable std::mutex m_statusMutex;
    std::vector<std::string> m_statuses[8];
    std::map<int, std::string> m_stopAt;
};

}  // namespace pelmo::test
