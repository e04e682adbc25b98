#include "handset_bench.h"

#include <filesystem>

#include "fake_lane_callbacks.h"
#include "platform/flashlib/auth_file.h"
#include "platform/flashlib/da_file.h"
#include "platform/sla/sla_keys.h"

namespace pelmo::flashlib::testing {

// Listing the folder opens a descriptor of its own, which is counted too. It is there in both
// counts, so it cancels out when they are compared.
int OpenFdCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

void HandsetBench::SetUp() {
    m_fdsAtStart = OpenFdCount();
    m_registry = m_dir.File("registry");
    std::string error;
    ASSERT_TRUE(sla::GenerateKeyPair(m_dir.File("sla.key"), m_dir.File("sla.pub"), &error))
        << error;
    ASSERT_EQ(WriteAuthFile(m_dir.File("model.auth"), m_dir.File("sla.pub")), 0);
    m_daPayload.resize(300 * 1024 + 17);
    for (size_t i = 0; i < m_daPayload.size(); ++i) m_daPayload[i] = static_cast<uint8_t>(i * 13);
    m_daPath = m_dir.File("MTK_AllInOne_DA.bin");
    ASSERT_EQ(WriteDaFile(m_daPath, "3.3001.2013.0", m_daPayload), 0);

    m_sla = std::make_unique<OpenSslSlaLibrary>(SlaConfig{m_dir.File("sla.key")});
    SetSigner([sla = m_sla.get()](uint32_t a, const uint8_t* c, uint32_t l, uint8_t** ans,
                                  uint32_t* len) { return sla->SlaEntry1(a, c, l, ans, len); },
              [sla = m_sla.get()](uint32_t a, uint8_t* ans) { return sla->SlaEntry2(a, ans); });
    for (uint32_t n = 0; n < kLanes; ++n) {
        Lane(n).Clear();
        Lane(n).duringChallenge = nullptr;
    }

    m_config.registryFolder = m_registry;
    m_config.debugLogPath = m_dir.File("flashlib.log");
    // A gone handset is noticed by its port closing, not by these waits; they
    // only have to outlast a sanitizer build on a small, busy machine.
    m_config.link.replyTimeoutMs = 15000;
    m_config.link.bulk.timeoutMs = 15000;
    OpenLibrary();
}

void HandsetBench::OpenLibrary() {
    m_lib = std::make_unique<SerialFlashLibrary>(m_config);
    ASSERT_EQ(m_lib->FTL_DebugLogOnA(), 0);
    ASSERT_EQ(m_lib->FTL_CreateDAHandle(&m_da), 0);
    ASSERT_EQ(m_lib->FTL_LoadDAFile(m_da, m_daPath.c_str(), 1, 0), 0);
    ASSERT_EQ(m_lib->FTL_CreateAuthHandle(&m_auth), 0);
    ASSERT_EQ(m_lib->FTL_LoadAuthFile(m_auth, m_dir.File("model.auth").c_str()), 0);
}

void HandsetBench::TearDown() {
    m_handsets.clear();  // unplugs
    // The library goes before the signer, because its challenge callbacks end up in m_sla.
    m_lib.reset();
    m_sla.reset();
    // Compared last, when handsets, library and signer have given back what they opened.
    EXPECT_EQ(OpenFdCount(), m_fdsAtStart) << "file descriptors leaked";
    EXPECT_TRUE(registry::ListDevices(m_registry).empty()) << "registry entries left behind";
}

// Returned by value, so a test can change single fields before it passes the profile to Plug.
sim::HandsetProfile HandsetBench::Profile(const std::string& name) const {
    sim::HandsetProfile profile;
    profile.name = name;
    profile.commercialReference = "603-ABC";
    profile.imei = "351234567890123";
    profile.slaPublicKeyPath = m_dir.File("sla.pub");
    profile.emmc.userSize = 256ull << 20;
    profile.reenumerateDelayMs = 50;
    return profile;
}

uint16_t HandsetBench::Plug(const sim::HandsetProfile& profile) {
    sim::HandsetOptions options;
    options.registryFolder = m_registry;
    options.workFolder = m_dir.Path();
    auto handset = std::make_unique<sim::VirtualHandset>(profile, options);
    std::string error;
    if (!handset->Plug(error)) {
        ADD_FAILURE() << "plug: " << error;
        // 0 stands for failure; the test is already marked as failed but goes on running.
        return 0;
    }
    // Read before the move below, after which the local pointer is null.
    uint16_t com = handset->State().comNumber;
    m_handsets.push_back(std::move(handset));
    return com;
}

// The content depends on the region name alone: a hash of it starts the generator. A test can
// compute the expected bytes again instead of keeping them, a smaller size gives the beginning of
// a larger one, and mixed-up regions are noticed.
std::vector<uint8_t> HandsetBench::ImageBytes(const std::string& region, size_t size) const {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 2166136261u;
    for (char c : region) x = (x ^ uint8_t(c)) * 16777619u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x);
    }
    return bytes;
}

FtlDownloadHandle HandsetBench::MakeDownloadHandle(
    const std::string& scatterText, const std::vector<std::pair<std::string, size_t>>& images) {
    FtlDownloadHandle dl = nullptr;
    EXPECT_EQ(m_lib->FTL_CreateDownloadHandle(&dl), 0);
    std::string scatter =
        m_dir.Write("scatter-" + std::to_string(reinterpret_cast<uintptr_t>(dl)), scatterText);
    EXPECT_EQ(m_lib->FTL_LoadScatter(dl, scatter.c_str(), "MT6589"), 0);
    uint32_t count = 0;
    EXPECT_EQ(m_lib->FTL_GetRegionCount(dl, &count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        RegionInfo info;
        EXPECT_EQ(m_lib->FTL_GetRegionInfo(dl, i, &info), 0);
        for (const auto& [name, size] : images) {
            // Regions without an entry in `images` stay unbound and disabled. An entry whose name
            // is not in the scatter is skipped without an error.
            if (name != info.strName) continue;
            std::string file = m_dir.Write(name + ".img", ImageBytes(name, size));
            EXPECT_EQ(m_lib->FTL_SetRegionFile(dl, i, file.c_str()), 0);
            EXPECT_EQ(m_lib->FTL_EnableRegion(dl, i, 1), 0);
        }
    }
    return dl;
}

std::vector<uint8_t> HandsetBench::FlashBytes(size_t handset, uint64_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    // If the read fails, the test is marked as failed and the caller still gets `length` bytes.
    EXPECT_TRUE(Handset(handset).flash().Read(address, bytes));
    return bytes;
}

int HandsetBench::Connect(uint16_t com, uint32_t lane, FtlConnection* conn, ConnectResult* result,
                          const std::atomic<int32_t>* stop, uint32_t bromRetries) {
    ConnectArg arg = MakeConnectArg(lane, m_da, m_auth, bromRetries);
    ConnectResult local;
    // Stands in when the caller has no stop flag. It is constant, so calls from several threads
    // can share it.
    static const std::atomic<int32_t> kNeverStopped{0};
    // The port number is narrowed to one byte, so it has to be below 256. A null `result` is
    // replaced by the local one, which is then dropped.
    return m_lib->FTL_ConnectTarget(static_cast<uint8_t>(com), &arg, result ? result : &local, 0,
                                    stop ? stop : &kNeverStopped, conn, 0);
}

}  // namespace pelmo::flashlib::testing
