#include "lane_world.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/formats/scrambled_file.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/network/fota_routines.h"
#include "core/network/fota_signing.h"
#include "core/settings/installation_settings.h"
#include "core/settings/mac_address.h"
#include "core/settings/settings.h"
#include "core/stages/connect.h"
#include "core/stages/identification.h"
#include "core/stages/upgrade_thread.h"
#include "platform/eboot/device_registry.h"
#include "platform/eboot/linux_eboot_library.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/fota/https_fota_client.h"
#include "platform/inet/curl_file_library.h"
#include "platform/os/linux_os_services.h"
#include "platform/os/system_clock.h"
#include "platform/sla/openssl_sla_library.h"
#include "platform/sla/sla_keys.h"
#include "sim/pack/package_builder.h"
#include "sim/server/password_hash.h"

namespace pelmo::test {

namespace {

// Used twice, as the path the server offers and as the end of the URL given to the tool, so the
// two cannot drift apart.
constexpr const char* kUpgradePath = "/SOFTWAREUPGRADE/SW_LIV/HDT/";
// SetUp gives the account to the tool, and StartServer creates the same one on the server.
constexpr const char* kAccount = "upg-account";
constexpr const char* kAccountPassword = "upg pass";
// Regions the page marks as kept unless the set brings its own.
constexpr const char* kKeepRegions[] = {"CUSTPACK", "CUSTPACK1", "CACHE", "FAT", "USERDATA"};

// Start addresses in rising order. Each gap must be larger than the image written there, and the
// info block at 0x1500000 has to stay in the gap between ANDROID and CUSTPACK.
const std::vector<std::pair<std::string, uint64_t>> kLayout = {
    {"PRO_INFO", 0x80000},   {"UBOOT", 0x100000},          {"BOOTIMG", 0x200000},
    {"SEC_RO", 0x300000},    {"LOGO", 0x400000},           {"ANDROID", 0x500000},
    {"CUSTPACK", 0x2000000}, {"__NODL_USRDATA", 0x4000000}};

}  // namespace

// Writes one line per region with its address in decimal, so UBOOT at 0x100000 becomes "UBOOT
// 1048576". Leaving out CUSTPACK gives the layout for a set without that image.
std::string LaneWorld::ScatterText(bool withCustpack) {
    std::string text = "# test layout\n";
    for (const auto& [name, begin] : kLayout) {
        if (name == "CUSTPACK" && !withCustpack) continue;
        text += name + " " + std::to_string(begin) + "\n";
    }
    return text;
}

namespace {

// The slot of the lane this thread runs; -1 on other threads.
thread_local int t_lane = -1;

// The iterator holds a descriptor of its own on the folder. It is counted in every call, so it
// cancels out when two counts are compared.
int OpenFdCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

}  // namespace

void RecordingEboot::EbootLogLine(const char* line) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(line);
        hook = m_hook;
    }
    m_real->EbootLogLine(line);
    if (hook) hook(line);
}

void RecordingEboot::OnLine(std::function<void(const std::string& line)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

// Returns a copy made under the lock, so a caller can walk through it while lanes go on logging.
std::vector<std::string> RecordingEboot::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// Makes repeatable pseudo-random bytes: an FNV-1a hash of the seed starts a 32-bit xorshift
// generator, and each step gives one byte. The same seed and size give the same image, while
// "A-uboot" and "B-uboot" give different ones, so an image in the wrong place is noticed.
std::string ImageContent(const std::string& seed, size_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 2166136261u;
    for (char c : seed) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
    for (char& b : bytes) {
        // A state of zero would stay zero for good, so the seed must not hash to 0.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Only the lowest eight bits of the state are kept.
        b = static_cast<char>(x);
    }
    return bytes;
}

// Owns the real libraries behind the plain pointers in m_platform. inet and fota stay null until
// StartServer is called.
struct LaneWorld::Libraries {
    std::unique_ptr<flashlib::SerialFlashLibrary> flash;
    std::unique_ptr<OpenSslSlaLibrary> sla;
    std::unique_ptr<LinuxEbootLibrary> eboot;
    std::unique_ptr<LinuxOsServices> os;
    std::unique_ptr<SystemClock> clock;
    std::unique_ptr<FileLibrary> inet;
    std::unique_ptr<fota::HttpsFotaClient> fota;
};

// Lives from SetUpTestSuite to TearDownTestSuite and holds the keys and the certificate that the
// suite's tests share. As a plain pointer it is deleted at a set moment and not at program exit.
TempFolder* LaneWorld::s_keys = nullptr;

// Constructor and destructor stand here because Libraries is complete only in this file, and a
// unique_ptr needs the complete type to delete it.
LaneWorld::LaneWorld() = default;
LaneWorld::~LaneWorld() = default;

void LaneWorld::SetUpTestSuite() {
    s_keys = new TempFolder;
    ASSERT_TRUE(MakeFotaKeyFolder(s_keys->Path() + "/fota", 5000, 77));
    ASSERT_TRUE(MakeServerCertificate(s_keys->Path() + "/cert.pem", s_keys->Path() + "/key.pem"));
    std::string error;
    ASSERT_TRUE(
        sla::GenerateKeyPair(s_keys->Path() + "/sla.key", s_keys->Path() + "/sla.pub", &error))
        << error;
}

void LaneWorld::TearDownTestSuite() {
    delete s_keys;
    // Each suite built on this class runs the pair again and makes a folder of its own.
    s_keys = nullptr;
}

uint64_t LaneWorld::RegionBegin(const std::string& region) {
    for (const auto& [name, begin] : kLayout)
        if (name == region) return begin;
    // An unknown name marks the test as failed but does not stop it; the caller goes on with
    // address 0.
    ADD_FAILURE() << "no region " << region;
    return 0;
}

void LaneWorld::SetUp() {
    m_fdsAtStart = OpenFdCount();
    m_root = m_dir.Path() + "/";
    m_registry = m_root + "registry";
    for (const char* folder : {"tool", "bin/configuration", "bin/data", "registry", "logs"})
        std::filesystem::create_directories(m_root + folder);
    for (auto& r : m_results) r = -1;

    // The settings folder holds the DA and authentication files of the product.
    std::vector<uint8_t> da(4096 + 17);
    for (size_t i = 0; i < da.size(); ++i) da[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(flashlib::WriteDaFile(m_root + "tool/6589_MTK_AllInOne_DA.bin", "3.3001.2013.0", da),
              0);
    ASSERT_EQ(flashlib::WriteAuthFile(m_root + "tool/QRN_6516.auth", s_keys->Path() + "/sla.pub"),
              0);

    ResetSlotTableForTests();
    InstallProductTable();
    g_strToolRoot = m_root;
    TheSettings().strToolPath = m_root + "tool/pelmo";
    g_strSettingsFile = m_root + "tool/pelmo.ini";
    g_strWorkingFolder = m_root + "bin/";
    g_strDa6589File = m_root + "tool/6589_MTK_AllInOne_DA.bin";
    g_strDaFile = m_root + "tool/QRN_AllInOne_DA.bin";
    TheSettings().bUpdateFromFota = 0;
    TheSettings().bChangeCuRef = 0;
    TheSettings().bFormatFat = 1;
    TheSettings().bDebugOn = 0;
    TheSettings().strUserName.Set("tech");
    TheSettings().strServerUser.Set(kAccount);
    TheSettings().strServerPassword.Set(kAccountPassword);
    g_strNewCuRef.Clear();
    g_strMacAddress.Set("00-1A-2B-3C-4D-5E");
    g_strImeiAuthText.clear();
    g_bImeiAuthFetched = false;

    m_libs = std::make_unique<Libraries>();
    DeviceSources devices;
    devices.registryFolder = m_registry;
    devices.sysfsRoot.clear();
    flashlib::SerialFlashLibraryConfig flashConfig;
    flashConfig.registryFolder = m_registry;
    flashConfig.debugLogPath = m_root + "logs/flashlib.log";
    // A handset that is gone is noticed by its closed port, not by a
    // timeout: the timeouts only stop a hung lane, and are long enough for
    // a handset thread that a busy machine (the stress run) leaves waiting.
    flashConfig.link.replyTimeoutMs = 10000;
    flashConfig.link.bulk.timeoutMs = 10000;
    m_libs->flash = std::make_unique<flashlib::SerialFlashLibrary>(flashConfig);
    m_libs->sla = std::make_unique<OpenSslSlaLibrary>(SlaConfig{s_keys->Path() + "/sla.key"});
    m_libs->eboot = std::make_unique<LinuxEbootLibrary>(EbootConfig{devices, ""});
    m_libs->os = std::make_unique<LinuxOsServices>(OsConfig{devices});
    m_libs->clock = std::make_unique<SystemClock>();
    m_eboot = std::make_unique<RecordingEboot>(m_libs->eboot.get());

    m_platform.flash = m_libs->flash.get();
    m_platform.sla = m_libs->sla.get();
    m_platform.eboot = m_eboot.get();
    m_platform.os = m_libs->os.get();
    m_platform.clock = m_libs->clock.get();
    m_platform.prompt = &m_prompt;
    m_saved = ThePlatform();
    InstallPlatform(m_platform);

    // The handle steps of the page's start.
    FlashLibrary* flash = m_platform.flash;
    ASSERT_EQ(flash->FTL_CreateDAHandle(&g_hDA), 0);
    ASSERT_EQ(flash->FTL_CreateDAHandle(&g_hDA6589), 0);
    for (int i = 0; i < TheSlots().Size(); ++i) {
        ASSERT_EQ(flash->FTL_CreateReadbackHandle(&LaneAt(i).hReadback), 0);
        ASSERT_EQ(flash->FTL_CreateDownloadHandle(&LaneAt(i).hDownload), 0);
        flash->FTL_SetRemoteFileCallbacks(LaneAt(i).hDownload, OnRemoteFileLength, OnRemoteFileRead,
                                          OnRemoteFileReadPart,
                                          reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        ASSERT_EQ(flash->FTL_CreateAuthHandle(&LaneAt(i).hAuth), 0);
        ASSERT_TRUE(LoadAuthFile(i));
        for (const char* region : kKeepRegions)
            flash->FTL_SetRegionAttribute(LaneAt(i).hDownload, region, 8);
        flash->FTL_ApplyRegionAttributes(LaneAt(i).hDownload);
    }
    InitPool();
    ASSERT_TRUE(LoadDaFile(g_hDA6589, g_strDa6589File, false, false));
}

void LaneWorld::TearDown() {
    // The order matters. Lanes end first because they use all the rest, then the watcher, which
    // reads slots and may stop them. Slots and FOTA data are freed while the libraries still
    // exist, and the earlier platform is back before those are destroyed. The server goes last,
    // after its clients.
    StopAllLanesAndJoin();
    m_watching = false;
    if (m_watcher.joinable()) m_watcher.join();
    FreeSlotsAtExit();
    ResetSlotTableForTests();
    FreeFotaFiles();
    UnloadFotaSigningKeys();
    m_handsets.clear();
    InstallPlatform(m_saved);
    // TearDown also runs when SetUp broke off early, and then m_libs can still be null.
    if (m_libs) {
        m_libs->fota.reset();
        m_libs->inet.reset();
        m_libs->flash.reset();
    }
    m_libs.reset();
    m_eboot.reset();
    // Tests that never called StartServer have no server.
    if (m_server) m_server->Stop();
    m_server.reset();
    // Only meaningful here, once the libraries, handsets and server have closed what they opened.
    EXPECT_EQ(OpenFdCount(), m_fdsAtStart) << "file descriptors leaked";
    EXPECT_TRUE(registry::ListDevices(m_registry).empty()) << "registry entries left behind";
}

// Creates the images in memory, describes them in a database text, writes both as input files and
// lets the package builder make the package from them. m_localImages keeps the bytes, so tests can
// compare them with the flash.
void LaneWorld::BuildLocalPackage() {
    m_localImages[kRefA] = {{"UQ001U01.mbn", "UBOOT", ImageContent("A-uboot", 40000)},
                            {"BQ001B01.mbn", "BOOTIMG", ImageContent("A-boot", 60000)},
                            {"XQ001X01.mbn", "SEC_RO", ImageContent("A-secro", 3000)},
                            {"LQ001L01.mbn", "LOGO", ImageContent("A-logo", 20000)},
                            {"YQ001A01.mbn", "ANDROID", ImageContent("A-android", 200000)},
                            {"CU711231.mbn", "CUSTPACK", ImageContent("A-custpack", 50000)}};
    m_localImages[kRefB] = {{"UQ002U02.mbn", "UBOOT", ImageContent("B-uboot", 30000)},
                            {"BQ002B02.mbn", "BOOTIMG", ImageContent("B-boot", 50000)},
                            {"XB0220AB.mbn", "SEC_RO", ImageContent("B-secro", 2000)},
                            {"LQ002L02.mbn", "LOGO", ImageContent("B-logo", 10000)},
                            {"YQ002A02.mbn", "ANDROID", ImageContent("B-android", 150000)}};
    std::string db = "* CommercialDB\n* Start of Field Definition\n";
    // Each record is a reference line, nine filler lines and a token line, so the token stands ten
    // lines below its reference. The token leads to the file list further down.
    auto record = [&](const std::string& cuRef, const std::string& token) {
        db += cuRef + ";EU;fields\n";
        for (int i = 1; i < 10; ++i) db += cuRef + "-line" + std::to_string(i) + "\n";
        db += token + ";package\n";
    };
    auto files = [&](const std::string& cuRef, const std::string& token,
                     const std::string& scatter) {
        const auto& images = m_localImages[cuRef];
        // The count includes the scatter file: kRefA has six images and gets 7, kRefB has five and
        // gets 6.
        db += token + "\n" + std::to_string(images.size() + 1) + "\n" + scatter + ";scatter\n";
        for (const PackageImage& image : images) db += image.name + ";" + image.region + "\n";
    };
    // All records come first and the file lists follow, each found by its token.
    record(kRefA, "QX71EU01V001");
    record(kRefB, "QX71EU02V002");
    files(kRefA, "QX71EU01V001", "PKGA.sca");
    files(kRefB, "QX71EU02V002", "PKGB.sca");

    std::string in = m_root + "inputs/";
    std::string error;
    pack::PackageInputs inputs;
    inputs.strCommercialDb = in + "CommercialDB.txt";
    ASSERT_TRUE(pack::WriteWholeFile(inputs.strCommercialDb, db, &error)) << error;
    for (const auto& [cuRef, images] : m_localImages) {
        for (const PackageImage& image : images) {
            inputs.images.push_back(in + image.name);
            ASSERT_TRUE(pack::WriteWholeFile(inputs.images.back(), image.bytes, &error)) << error;
        }
    }
    inputs.strScatter = in + "PKGA.sca";
    ASSERT_TRUE(pack::WriteWholeFile(inputs.strScatter, ScatterText(true), &error)) << error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(pack::BuildPackage(m_root, inputs, &warnings, &error)) << error;
    EXPECT_TRUE(warnings.empty());
    // The builder takes one scatter; the package's second goes where it copies one.
    ASSERT_TRUE(
        pack::WriteWholeFile(pack::DataFolder(m_root) + "PKGB.sca", ScatterText(false), &error))
        << error;
}

std::string LaneWorld::FotaPackageFolder(const std::string& cuRef) const {
    return m_dir.Path() + "/server/packages/" + cuRef;
}

void LaneWorld::ServeImeiList(const std::string& cuRef, const std::string& text) {
    std::string path = m_dir.Path() + "/server/upgrade/QX-QX71/configuration/" + cuRef + ".txt";
    if (text.empty()) {
        // Empty text takes the list away, so the server has no file for the reference. Removing a
        // file that is not there is no error.
        std::filesystem::remove(path);
    } else {
        WriteBytes(path, text);
    }
}

void LaneWorld::StartServer(const nlohmann::json& packages) {
    sim::SimServerConfig config;
    config.strCertFile = s_keys->Path() + "/cert.pem";
    config.strKeyFile = s_keys->Path() + "/key.pem";
    sim::Account account;
    account.strName = kAccount;
    std::string hash;
    ASSERT_TRUE(sim::MakePasswordHash(kAccountPassword, 1000, &hash));
    ASSERT_TRUE(sim::ParsePasswordHash(hash, &account.password));
    config.accounts.push_back(account);
    std::filesystem::create_directories(m_dir.Path() + "/server/upgrade");
    config.folders.push_back({kUpgradePath, m_dir.Path() + "/server/upgrade", true});
    config.bHasFota = true;
    config.fota = {{"publicKeyList", s_keys->Path() + "/fota/public/keys.json"},
                   {"packageFolder", m_dir.Path() + "/server/packages"},
                   {"packages", packages}};
    config.strConfigDir = m_dir.Path() + "/server";
    m_server = std::make_unique<sim::SimServer>(config);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    const std::string host = "https://127.0.0.1:" + std::to_string(m_server->Port());

    InstallationSettings settings;
    settings.strCaFile = s_keys->Path() + "/cert.pem";
    settings.strFotaUrl = host + "/fota";
    settings.strFotaSessionFolder = m_root + "sessions";
    m_libs->inet = inet::MakeFileLibrary(settings);
    fota::FotaClientConfig fotaConfig = fota::FotaClientConfigFrom(settings);
    fotaConfig.nStallSeconds = 5;
    m_libs->fota = std::make_unique<fota::HttpsFotaClient>(fotaConfig);
    ASSERT_TRUE(LoadFotaSigningKeys(s_keys->Path() + "/fota", &error)) << error;
    ASSERT_EQ(m_libs->fota->FotaInitialize(&ToolFotaCallbacks(), 41, 1, 1), FOTA_DONE);
    ASSERT_EQ(m_libs->fota->FotaStart(), FOTA_DONE);
    m_platform.inet = m_libs->inet.get();
    m_platform.fota = m_libs->fota.get();
    InstallPlatform(m_platform);
    TheSettings().strUpgradeUrl.Set(host + kUpgradePath);
}

// Describes a handset with old software. Its version names differ from all names in the local
// package, so a changed field shows that a lane wrote it. The public key belongs to the private
// key given to the SLA library in SetUp.
sim::HandsetProfile LaneWorld::Profile(const std::string& cuRef, const std::string& imei) const {
    sim::HandsetProfile profile;
    profile.name = cuRef + "-" + imei;
    profile.commercialReference = cuRef;
    profile.imei = imei;
    profile.slaPublicKeyPath = s_keys->Path() + "/sla.pub";
    // 256 MiB, or 0x10000000 bytes, which is enough for the highest region start, 0x4000000.
    profile.emmc.userSize = 256ull << 20;
    profile.reenumerateDelayMs = 50;
    profile.batteryMillivolts = 4000;
    profile.infoBlock.address = 0x1500000;
    profile.infoBlock.ptm = "PT42";
    profile.infoBlock.androidName = "YQ000A00";
    profile.infoBlock.custpackName = "CU710000";
    profile.infoBlock.logoName = "LQ000L00";
    return profile;
}

uint16_t LaneWorld::PlugFor(int n, const sim::HandsetProfile& profile) {
    sim::HandsetOptions options{m_registry, m_root + "logs"};
    auto handset = std::make_unique<sim::VirtualHandset>(profile, options);
    std::string error;
    if (!handset->Plug(error)) {
        ADD_FAILURE() << "plug: " << error;
        return 0;
    }
    uint16_t com = handset->State().comNumber;
    m_handsets[n] = std::move(handset);
    LaneAt(n).nComPort = com;
    TheSlots().nPortCount = std::max<int32_t>(TheSlots().nPortCount.load(), n + 1);
    return com;
}

// Reads the handset's flash object directly and not over the link, so the check does not rely on
// the library under test.
std::vector<uint8_t> LaneWorld::FlashBytes(int n, uint64_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_TRUE(Handset(n).flash().Read(address, bytes));
    return bytes;
}

void LaneWorld::StartLanes(const std::vector<int>& slots, int32_t mode) {
    m_watching = true;
    m_watcher = std::thread([this] {
        while (m_watching.load()) {
            for (int n = 0; n < TheSlots().Size(); ++n) {
                std::string status = LaneAt(n).strStatus.Get();
                std::lock_guard<std::mutex> lock(m_statusMutex);
                if (m_statuses[n].empty() || m_statuses[n].back() != status)
                    m_statuses[n].push_back(status);
                auto stop = m_stopAt.find(n);
                if (stop != m_stopAt.end() && status.rfind(stop->second, 0) == 0) {
                    m_stopAt.erase(stop);
                    StopSlot(n);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int n : slots) {
        if (mode == MODE_GET_VERSION) {
            // As the page does before a Get Version.
            LaneAt(n).strCuRef.Clear();
            LaneAt(n).strOriginalVer.Clear();
            LaneAt(n).strAvailableVer.Clear();
        }
        ASSERT_TRUE(StartLane(n, mode, [this](int s) {
            t_lane = s;
            m_results[s] = UpgradeThreadProc(s);
            t_lane = -1;
        }));
    }
}

void LaneWorld::WaitLanes() {
    // Bounded so that a hang fails the test instead of the run.
    for (int i = 0; i < 240000; ++i) {
        bool alive = false;
        for (int n = 0; n < TheSlots().Size(); ++n) alive = alive || LaneWorkerAlive(n);
        if (!alive) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int n = 0; n < TheSlots().Size(); ++n) {
        EXPECT_FALSE(LaneWorkerAlive(n)) << "lane " << n << " still runs";
    }
    StopAllLanesAndJoin();
    m_watching = false;
    if (m_watcher.joinable()) m_watcher.join();
    for (int n = 0; n < TheSlots().Size(); ++n) {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        std::string status = LaneAt(n).strStatus.Get();
        if (m_statuses[n].empty() || m_statuses[n].back() != status)
            m_statuses[n].push_back(status);
    }
}

// Tells code that a lane calls into which slot it is working for; on other threads it gives -1.
int LaneWorld::LaneOfThisThread() {
    return t_lane;
}

std::vector<std::string> LaneWorld::StatusesOf(int n) const {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_statuses[n];
}

// Holds one prefix per slot, so a second call for the same slot replaces the first if that has not
// fired yet.
void LaneWorld::StopWhenStatus(int n, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_stopAt[n] = prefix;
}

std::vector<std::string> LaneWorld::NckRecords() const {
    std::vector<std::string> records;
    std::error_code ec;
    // With the error code, a missing output folder gives an empty walk instead of an exception, so
    // a run that wrote nothing returns no records. Files come in no fixed order.
    for (const auto& e : std::filesystem::directory_iterator(m_root + "output", ec)) {
        NckContent content = ReadNckFile(e.path().string());
        EXPECT_EQ(content.nStatus, NckStatus::kOk) << e.path();
        records.insert(records.end(), content.records.begin(), content.records.end());
    }
    return records;
}

void LaneWorld::ExpectFailedWithoutRecord(int n, uint16_t port, int code) const {
    EXPECT_NE(Result(n), 0);
    std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    EXPECT_EQ(boxes[0].rfind("[COM" + std::to_string(port) + "] ", 0), 0u) << boxes[0];
    // The closing bracket keeps a code from matching the start of a longer one, such as 302 in
    // 3021.
    EXPECT_NE(boxes[0].find("(Error code = " + std::to_string(code) + ")"), std::string::npos)
        << boxes[0];
    EXPECT_TRUE(NckRecords().empty());
}

void LaneWorld::OnceAfterLine(const std::string& text, std::function<void()> action) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_eboot->OnLine([text, action = std::move(action), done](const std::string& line) {
        if (line.find(text) != std::string::npos && !done->exchange(true)) action();
    });
}

size_t LaneWorld::CountLines(const std::string& text) const {
    size_t count = 0;
    // Adds 1 for each line that holds the text, even if it occurs there more than once.
    for (const std::string& line : LogLines()) count += line.find(text) != std::string::npos;
    return count;
}

}  // namespace pelmo::test
