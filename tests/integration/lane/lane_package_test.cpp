// Lanes from a local package with a signed manifest: every file is checked
// before it is loaded, and a refused file stops the lane before anything
// reaches the handset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/formats/package_manifest.h"
#include "core/formats/signature_check.h"
#include "core/lane/slot_table.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "lane_world.h"
#include "platform/sla/sla_keys.h"
#include "sim/pack/package_builder.h"
#include "sim/server/installer_signer.h"

namespace pelmo::test {
namespace {

constexpr const char* kImei = "351234567890121";

std::string Sha256OfText(const std::string& text) {
    return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Data(const std::string& root, const std::string& name) {
    return pack::DataFolder(root) + name;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Tamper {
    const char* name;
    // The file whose refusal is logged, by manifest name.
    const char* file;
    // Changes the signed package under root; key = the private package key.
    std::function<void(const std::string& root, const std::string& key)> apply;
    int code;
    // Whether the log names the found digest as that of one "x" byte.
    bool oneByte;
};

const Tamper kTampers[] = {
    {"image_replaced", "UQ001U01.mbn",
     [](const std::string& root, const std::string&) {
         WriteText(Data(root, "UQ001U01.mbn"), "x");
     },
     4038, true},
    {"image_missing", "UQ001U01.mbn",
     [](const std::string& root, const std::string&) {
         std::filesystem::remove(Data(root, "UQ001U01.mbn"));
     },
     4038, false},
    {"image_unlisted", "YQ001A01.mbn",
     [](const std::string& root, const std::string& key) {
         // A manifest signed without the file: correctly signed, file unlisted.
         std::string text = pack::DataFolder(root) + kPackageManifestName;
         std::ifstream in(text);
         std::string line, kept;
         while (std::getline(in, line)) {
             if (line.find("YQ001A01.mbn") == std::string::npos) kept += line + "\n";
         }
         in.close();
         WriteText(text, kept);
         std::string error;
         ASSERT_TRUE(sim::SignContent(key, kept, Data(root, kPackageSignatureName), &error))
             << error;
     },
     4038, false},
    {"database_replaced", "../configuration/CommercialDB.cfg",
     [](const std::string& root, const std::string&) {
         WriteText(pack::ConfigurationFolder(root) + "CommercialDB.cfg", "x");
     },
     10043, true},
    {"scatter_replaced", "PKGA.sca",
     [](const std::string& root, const std::string&) { WriteText(Data(root, "PKGA.sca"), "x"); },
     5044, true},
    {"perso_replaced", "XQ001X01.mbn",
     [](const std::string& root, const std::string&) {
         WriteText(Data(root, "XQ001X01.mbn"), "x");
     },
     10044, true},
    {"signature_bad", "../configuration/CommercialDB.cfg",
     [](const std::string& root, const std::string&) {
         std::string sig = Data(root, kPackageSignatureName);
         std::vector<uint8_t> bytes = ReadFileBytes(sig);
         bytes[0] ^= 1;
         WriteText(sig, std::string(bytes.begin(), bytes.end()));
     },
     10043, false},
    {"signature_missing", "../configuration/CommercialDB.cfg",
     [](const std::string& root, const std::string&) {
         std::filesystem::remove(Data(root, kPackageSignatureName));
     },
     10043, false},
    {"manifest_missing", "../configuration/CommercialDB.cfg",
     [](const std::string& root, const std::string&) {
         std::filesystem::remove(Data(root, kPackageManifestName));
     },
     10043, false},
};

class SignedPackageLaneTest : public LaneWorld, public ::testing::WithParamInterface<Tamper> {
  protected:
    void SetUp() override {
        LaneWorld::SetUp();
        if (HasFatalFailure()) return;
        BuildLocalPackage();
        m_key = m_root + "tool/package.key";
        std::string error;
        ASSERT_TRUE(sla::GenerateKeyPair(m_key, m_root + "tool/package.pub", &error)) << error;
        ASSERT_TRUE(pack::WritePackageManifest(m_root, m_key, &error)) << error;
        InstallationSettings install = TheInstallation();
        install.strPackagePublicKey = m_root + "tool/package.pub";
        InstallInstallation(install);
    }
    void TearDown() override {
        InstallationSettings install = TheInstallation();
        install.strPackagePublicKey.clear();
        InstallInstallation(install);
        LaneWorld::TearDown();
    }
    std::string m_key;
};

TEST_F(SignedPackageLaneTest, IntactPackageIsFlashedWithoutWarning) {
    PlugFor(0, Profile(kRefA, kImei));
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(CountLines("package file refused"), 0u);
    EXPECT_EQ(CountLines("has no SHA256SUMS"), 0u);
    EXPECT_EQ(NckRecords().size(), 1u);
}

TEST_P(SignedPackageLaneTest, RefusedFileStopsTheLaneBeforeAnythingIsWritten) {
    const Tamper& t = GetParam();
    // The digest the manifest lists for the file, before the change.
    std::string listed;
    PackageManifest before(m_root, TheInstallation().strPackagePublicKey);
    for (const PackageFileVerdict& v : before.CheckAll()) {
        if (v.strName == t.file) listed = v.strListed;
    }
    ASSERT_FALSE(listed.empty()) << t.file;
    t.apply(m_root, m_key);

    uint16_t port = PlugFor(0, Profile(kRefA, kImei));
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ExpectFailedWithoutRecord(0, port, t.code);
    EXPECT_EQ(ThePool().State(0), PoolState::kStale);

    // One line names the file and, where the manifest could be read, both digests.
    std::string refusal;
    for (const std::string& line : LogLines()) {
        if (line.find("package file refused: " + std::string(t.file) + ":") != std::string::npos)
            refusal = line;
    }
    ASSERT_FALSE(refusal.empty()) << ::testing::PrintToString(LogLines());
    if (std::string(t.name) != "manifest_missing" && std::string(t.name) != "image_unlisted") {
        EXPECT_NE(refusal.find("listed " + listed), std::string::npos) << refusal;
    }
    if (t.oneByte) {
        EXPECT_NE(refusal.find("found " + Sha256OfText("x")), std::string::npos) << refusal;
    }
    // Nothing of the package reached the handset.
    std::vector<uint8_t> uboot = FlashBytes(0, RegionBegin("UBOOT"), 16);
    EXPECT_NE(std::string(uboot.begin(), uboot.end()), LocalImages(kRefA)[0].bytes.substr(0, 16));
}

INSTANTIATE_TEST_SUITE_P(Tampers, SignedPackageLaneTest, ::testing::ValuesIn(kTampers),
                         [](const ::testing::TestParamInfo<Tamper>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmo::test
