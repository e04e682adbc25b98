#include "connect_bench.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/ports/com_port_search.h"
#include "core/settings/settings.h"
#include "core/stages/connect.h"
#include "core/stages/upgrade_thread.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/sla/sla_keys.h"

namespace pelmo::integration {

namespace {

int EntriesOf(const char* folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// Field 23 of /proc/<pid>/task/<tid>/stat: the address space's size, 0 once
// an ending thread has left it (it is then listed only until it is reaped).
constexpr int kStatVsizeField = 23;

// Has to match the lane's status text character for character, otherwise WaitForInsertPrompt runs
// to its limit and returns false.
constexpr const char* kInsertPrompt =
    "Please long press power on key no less then 7S if the download process doesn't begin";

}  // namespace

// A registry folder that does not exist yet gives an empty list and no exception, thanks to the
// error code.
std::vector<std::string> ConnectBench::RegistryFiles() const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(m_registry, ignored)) {
        std::string name = entry.path().filename().string();
        if (name[0] != '.') files.push_back(name);  // .lock files are no entries
    }
    return files;
}

// Reading the folder opens a descriptor that is counted too. It is part of both the first and the
// last count, so the comparison still holds.
int OpenFdCount() {
    return EntriesOf("/proc/self/fd");
}

std::set<int> LiveThreads() {
    std::set<int> tids;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the parenthesised name, from the third (state) on.
        const size_t name = line.rfind(')');
        // A thread may end between the listing and the opening of its stat file. The line is then
        // empty and the thread is passed over.
        if (name == std::string::npos) continue;
        // Cutting at the last parenthesis matters, since a thread name may itself contain blanks
        // or parentheses. From "12 (a b) S 1" the rest is "S 1", so the first field read is number
        // 3.
        std::istringstream fields(line.substr(name + 1));
        std::string field;
        unsigned long long vsize = 0;
        for (int i = 3; i <= kStatVsizeField && fields >> field; ++i) {
            if (i == kStatVsizeField) vsize = std::strtoull(field.c_str(), nullptr, 10);
        }
        if (vsize != 0) tids.insert(std::atoi(entry.path().filename().c_str()));
    }
    return tids;
}

// Compares by id and not by number of threads, so one that ended cannot hide a new one.
std::vector<int> ThreadsBeyond(const std::set<int>& before) {
    std::vector<int> extra;
    for (int tid : LiveThreads()) {
        if (before.count(tid) == 0) extra.push_back(tid);
    }
    return extra;
}

LaneRun::~LaneRun() {
    if (!m_result.valid()) return;
    for (Lane& slot : TheSlots()) slot.nStopSignal = STOP_SIGNAL;
    m_result.wait();
}

void ConnectBench::ConfigureLink(flashlib::LinkConfig& link) {
    // A gone handset is noticed by its port closing; the waits only have to
    // outlast a sanitizer build on a small, busy machine.
    link.replyTimeoutMs = 15000;
    link.bulk.timeoutMs = 15000;
}

void ConnectBench::SetUp() {
    // ThreadSanitizer starts its own thread with the first thread of the
    // process: let that happen before counting. The joined thread may still
    // be listed for a moment; it is not one of the threads at the start.
    int helper = 0;
    std::thread([&helper] { helper = static_cast<int>(::gettid()); }).join();
    m_fdsAtStart = OpenFdCount();
    m_threadsAtStart = LiveThreads();
    m_threadsAtStart.erase(helper);
    ResetSlotTableForTests();
    InstallProductTable();
    const ProductRecord& product = g_ProductTable[0];

    // The installation: settings file, authentication file beside it, DA.
    m_savedSettingsFile = g_strSettingsFile;
    g_strSettingsFile = m_dir.File("pelmo.ini");
    m_registry = m_dir.File("registry");
    m_keyPath = m_dir.File("sla.key");
    std::string error;
    ASSERT_TRUE(sla::GenerateKeyPair(m_keyPath, m_dir.File("sla.pub"), &error)) << error;
    m_authPath = m_dir.Path() + product.strAuthFile;
    ASSERT_EQ(flashlib::WriteAuthFile(m_authPath, m_dir.File("sla.pub")), 0);
    std::vector<uint8_t> payload(200 * 1024 + 11);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    m_daPath = m_dir.File("MTK_AllInOne_DA.bin");
    ASSERT_EQ(flashlib::WriteDaFile(m_daPath, "3.3001.2013.0", payload), 0);
    m_daFileSize = std::filesystem::file_size(m_daPath);

    DeviceSources devices;
    devices.registryFolder = m_registry;
    devices.sysfsRoot.clear();  // real USB serial devices of this machine stay out
    m_ebootReal =
        std::make_unique<LinuxEbootLibrary>(EbootConfig{devices, m_dir.File("eboot.log")});
    m_ebootReal->EbootLogOn();
    m_eboot = std::make_unique<RecordingEbootLibrary>(*m_ebootReal);
    m_os = std::make_unique<LinuxOsServices>(OsConfig{devices});
    m_sla = std::make_unique<OpenSslSlaLibrary>(SlaConfig{m_keyPath});
    flashlib::SerialFlashLibraryConfig config;
    config.registryFolder = m_registry;
    config.debugLogPath = m_dir.File("flashlib.log");
    ConfigureLink(config.link);
    m_flash = std::make_unique<flashlib::SerialFlashLibrary>(config);

    m_platform.flash = m_flash.get();
    m_platform.sla = m_sla.get();
    m_platform.eboot = m_eboot.get();
    m_platform.os = m_os.get();
    m_platform.clock = &m_clock;
    m_platform.prompt = &m_prompt;
    m_guard = std::make_unique<test::PlatformGuard>(m_platform);

    // The handles page initialisation creates and loads.
    ASSERT_EQ(m_flash->FTL_CreateDAHandle(&g_hDA), 0);
    ASSERT_EQ(m_flash->FTL_CreateDAHandle(&g_hDA6589), 0);
    for (int n = 0; n < TheSlots().Size(); ++n) {
        ASSERT_EQ(m_flash->FTL_CreateAuthHandle(&LaneAt(n).hAuth), 0);
        ASSERT_EQ(m_flash->FTL_CreateReadbackHandle(&LaneAt(n).hReadback), 0);
        ASSERT_EQ(m_flash->FTL_CreateDownloadHandle(&LaneAt(n).hDownload), 0);
        ASSERT_TRUE(LoadAuthFile(n));
    }
    ASSERT_TRUE(LoadDaFile(g_hDA, m_daPath, false, false));
    ASSERT_TRUE(LoadDaFile(g_hDA6589, m_daPath, false, false));
    ASSERT_TRUE(m_prompt.Messages().empty());
    g_nBromStartCmdRetryCount = 1;
    m_lane = std::make_unique<LaneContext>();
}

void ConnectBench::TearDown() {
    for (Lane& lane : TheSlots()) m_flash->FTL_DisconnectTarget(&lane.hConnection);
    // The stages ran without a lane: its end gives up the port claims.
    for (int n = 0; n < TheSlots().Size(); ++n) ReleaseLanePortClaim(n);
    m_handsets.clear();  // unplugs
    m_override.reset();
    m_guard.reset();
    ResetSlotTableForTests();
    m_lane.reset();
    m_flash.reset();
    m_sla.reset();
    m_os.reset();
    m_eboot.reset();
    m_ebootReal.reset();
    g_strSettingsFile = m_savedSettingsFile;

    EXPECT_TRUE(RegistryFiles().empty()) << "registry entries left behind";
    EXPECT_EQ(OpenFdCount(), m_fdsAtStart) << "file descriptors leaked";
    // A thread joined a moment ago may still be giving up its address space.
    for (int i = 0; i < 100 && !ThreadsBeyond(m_threadsAtStart).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ThreadsBeyond(m_threadsAtStart), std::vector<int>{}) << "threads left running";
}

// The public key belongs to the pair made in SetUp, and the info block address comes from the same
// product record the bench uses. The name goes into the second block, so data read back can be
// told apart by handset.
sim::HandsetProfile ConnectBench::Profile(const std::string& name) const {
    const ProductRecord& product = g_ProductTable[0];
    sim::HandsetProfile profile;
    profile.name = name;
    profile.commercialReference = "QX71EU0100001";
    profile.imei = "351234567890123";
    profile.slaPublicKeyPath = m_dir.File("sla.pub");
    profile.emmc.userSize = 256ull << 20;
    profile.reenumerateDelayMs = 50;
    profile.infoBlock.address = product.nInfoBlockAddr;
    profile.infoBlock.androidName = "AQX71V1A0.img";
    profile.infoBlock.custpackName = "CQX71V1A0.img";
    profile.infoBlock.secRoName = "XQX71V1A0.img";
    profile.infoBlock.logoName = "LQX71V1A0.img";
    profile.infoBlock.secondBlockText = "second block of " + name;
    return profile;
}

// The bench keeps ownership and the returned pointer is borrowed. It stays good when further
// handsets are added, and is null, with a failure recorded, if plugging fails.
sim::VirtualHandset* ConnectBench::Plug(const sim::HandsetProfile& profile) {
    sim::HandsetOptions options;
    options.registryFolder = m_registry;
    options.workFolder = m_dir.Path();
    auto handset = std::make_unique<sim::VirtualHandset>(profile, options);
    std::string error;
    if (!handset->Plug(error)) {
        ADD_FAILURE() << "plug " << profile.name << ": " << error;
        return nullptr;
    }
    m_handsets.push_back(std::move(handset));
    return m_handsets.back().get();
}

// The handset objects are kept, so their flash can still be read after unplugging. They are
// destroyed in TearDown.
void ConnectBench::UnplugAll() {
    for (auto& handset : m_handsets) handset->Unplug();
}

std::vector<uint8_t> ConnectBench::FlashBytes(const sim::VirtualHandset& handset, uint64_t address,
                                              size_t length) const {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(handset.flash().Read(address, bytes));
    return bytes;
}

// Works on a copy of the platform, so the other libraries stay the same. Clock and services are
// borrowed and have to outlive the override.
void ConnectBench::UseClock(Clock* clock, OsServices* os) {
    Platform p = m_platform;
    p.clock = clock;
    p.os = os;
    m_override = std::make_unique<test::PlatformGuard>(p);
}

bool ConnectBench::WaitForInsertPrompt(int n) const {
    for (int i = 0; i < 6000; ++i) {
        if (LaneAt(n).strStatus.Get() == kInsertPrompt) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ConnectBench::ConnectLane(int n, uint16_t port) {
    m_lane->n = n;
    m_lane->nMode = MODE_UPGRADE;
    BuildLaneRecords(*m_lane);
    m_lane->nComPort = port;
    NoteHandsetLocation(*m_lane);
    int status =
        ConnectToBootRom(static_cast<uint8_t>(port), &m_lane->connectArg, &m_lane->connectResult,
                         &LaneAt(n).nStopSignal, &LaneAt(n).hConnection, n);
    return status != 0 ? status : ReadConnectedChipId(*m_lane);
}

}  // namespace pelmo::integration
