// Lanes from a local package with a signed manifest: every file is checked
// before it is loaded, and a refused file stops the lane before anything
// reaches the handset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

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
constexpr const char* kImei2 = "351234567890122";

// Hashes the characters alone, without a closing zero byte, so the result equals the digest of a
// file that WriteText made from the same text.
std::string Sha256OfText(const std::string& text) {
    return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The name is appended as it stands, so a manifest name such as
// "../configuration/CommercialDB.cfg" would also resolve from the data folder.
std::string Data(const std::string& root, const std::string& name) {
    return pack::DataFolder(root) + name;
}

// Replaces the whole file. The stream is a temporary and closes at the end of the statement, so
// the lane started later reads the finished content.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// One way to spoil a signed package, with the refusal it must lead to. The name also becomes the
// name of the test case.
struct Tamper {
    const char* name;
    // The file whose refusal is logged, by manifest name.
    const char* file;
    // Changes the signed package under root; key = the private package key.
    std::function<void(const std::string& root, const std::string& key)> apply;
    // The error code that the lane's box has to show. It depends on the kind of file refused: 4038
    // for the flash images here, 5044 for the scatter file, 10043 for the database.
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
         // Copies the manifest without the line of one file. The input is closed before the same
         // path is written again.
         std::ifstream in(text);
         std::string line, kept;
         while (std::getline(in, line)) {
             if (line.find("YQ001A01.mbn") == std::string::npos) kept += line + "\n";
         }
         in.close();
         WriteText(text, kept);
         std::string error;
         // Signing the shortened text again matters: with the old signature the lane would refuse
         // the manifest itself and not the unlisted file. A failing ASSERT only leaves this
         // lambda.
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
         // Flipping one bit keeps the length, so the signature is still complete but no longer
         // matches the manifest.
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
    // With a key named, a package stripped of both files is no unsigned package.
    {"manifest_and_signature_missing", "../configuration/CommercialDB.cfg",
     [](const std::string& root, const std::string&) {
         std::filesystem::remove(Data(root, kPackageManifestName));
         std::filesystem::remove(Data(root, kPackageSignatureName));
     },
     10043, false},
    // The same bytes, but read through a link out of the package.
    {"image_links_outside", "UQ001U01.mbn",
     [](const std::string& root, const std::string&) {
         std::filesystem::copy_file(Data(root, "UQ001U01.mbn"), root + "elsewhere.mbn");
         std::filesystem::remove(Data(root, "UQ001U01.mbn"));
         std::filesystem::create_symlink(root + "elsewhere.mbn", Data(root, "UQ001U01.mbn"));
     },
     4038, false},
};

// A world whose local package is signed, on an installation that names its key.
class SignedPackageLane : public LaneWorld {
  protected:
    void SetUp() override {
        LaneWorld::SetUp();
        if (HasFatalFailure()) return;
        BuildLocalPackage();
        m_key = m_root + "tool/package.key";
        std::string error;
        ASSERT_TRUE(sla::GenerateKeyPair(m_key, m_root + "tool/package.pub", &error)) << error;
        // Signing comes after BuildLocalPackage, so the manifest lists the digests of the finished
        // files.
        ASSERT_TRUE(pack::WritePackageManifest(m_root, m_key, &error)) << error;
        InstallationSettings install = TheInstallation();
        install.strPackagePublicKey = m_root + "tool/package.pub";
        InstallInstallation(install);
    }
    // The installation settings outlive the test, while the key lies in the test's own folder.
    // Left in place, the path would make later tests check their packages against a key that is
    // gone.
    void TearDown() override {
        InstallationSettings install = TheInstallation();
        install.strPackagePublicKey.clear();
        InstallInstallation(install);
        LaneWorld::TearDown();
    }
    std::string m_key;
};

class SignedPackageLaneTest : public SignedPackageLane,
                              public ::testing::WithParamInterface<Tamper> {};

// The control for the refusals below: the same signed package, unchanged, must pass every check.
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
    if (std::string(t.name).find("manifest") == std::string::npos &&
        std::string(t.name) != "image_unlisted") {
        EXPECT_NE(refusal.find("listed " + listed), std::string::npos) << refusal;
    }
    if (t.oneByte) {
        EXPECT_NE(refusal.find("found " + Sha256OfText("x")), std::string::npos) << refusal;
    }
    // Nothing of the package reached the handset.
    std::vector<uint8_t> uboot = FlashBytes(0, RegionBegin("UBOOT"), 16);
    EXPECT_NE(std::string(uboot.begin(), uboot.end()), LocalImages(kRefA)[0].bytes.substr(0, 16));
}

// A change to the ANDROID image after the lane checked it.
struct Swap {
    const char* name;
    std::function<void(const std::string& path)> apply;
};

std::string Tampered(std::string bytes) {
    bytes[bytes.size() / 2] ^= 0x5a;
    return bytes;
}

const Swap kSwaps[] = {
    {"renamed_over",
     [](const std::string& path) {
         WriteText(path + ".new", Tampered(ReadText(path)));
         std::filesystem::rename(path + ".new", path);
     }},
    // Same inode, size and modification time as the file the handle was given.
    {"rewritten_in_place_keeping_mtime",
     [](const std::string& path) {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         const std::string bytes = Tampered(ReadText(path));
         std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
             .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
};

class SwappedImageLaneTest : public SignedPackageLane, public ::testing::WithParamInterface<Swap> {
  protected:
    std::string AndroidPath() const { return Data(m_root, "YQ001A01.mbn"); }
    // Lane n failed with the image's refusal, and wrote no information
    // block and no record.
    void ExpectRefusedAfterSwap(int n, uint16_t port, const std::vector<uint8_t>& infoBefore) {
        ExpectFailedWithoutRecord(n, port, 4038);
        ExpectRefusalNamed();
        EXPECT_EQ(FlashBytes(n, kInfoBlockAddress, kInfoBlockBytes), infoBefore);
    }
    // The log names the file with the digest the handset's region holds.
    void ExpectRefusalNamed() {
        const std::string found = Sha256OfText(ReadText(AndroidPath()));
        EXPECT_EQ(CountLines("package file refused: YQ001A01.mbn: changed after it was checked; "
                             "listed " +
                             Sha256OfText(LocalImages(kRefA)[4].bytes) + ", found " + found),
                  1u)
            << ::testing::PrintToString(LogLines());
    }

    static constexpr uint64_t kInfoBlockAddress = 0x1500000;
    static constexpr size_t kInfoBlockBytes = 4096;
};

TEST_P(SwappedImageLaneTest, ImageChangedRightAfterItsCheckIsNotReportedAsFlashed) {
    uint16_t port = PlugFor(0, Profile(kRefA, kImei));
    const std::vector<uint8_t> info = FlashBytes(0, kInfoBlockAddress, kInfoBlockBytes);
    OnceAfterLine("package file checked: YQ001A01.mbn", [&] { GetParam().apply(AndroidPath()); });
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ExpectRefusedAfterSwap(0, port, info);
}

TEST_P(SwappedImageLaneTest, ImageChangedBetweenTwoHandsetsOfOneRunFailsTheSecond) {
    PlugFor(0, Profile(kRefA, kImei));
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    ASSERT_EQ(NckRecords().size(), 1u);
    m_prompt.Clear();

    // The second handset takes the set the first one loaded, checked then.
    GetParam().apply(AndroidPath());
    uint16_t port = PlugFor(1, Profile(kRefA, kImei2));
    const std::vector<uint8_t> info = FlashBytes(1, kInfoBlockAddress, kInfoBlockBytes);
    StartLanes({1}, MODE_UPGRADE);
    WaitLanes();
    EXPECT_NE(Result(1), 0);
    std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    EXPECT_EQ(boxes[0].rfind("[COM" + std::to_string(port) + "] ", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("(Error code = 4038)"), std::string::npos) << boxes[0];
    EXPECT_EQ(NckRecords().size(), 1u);
    // A file replaced under the loaded set is refused before it is read.
    if (std::string(GetParam().name) == "renamed_over")
        EXPECT_EQ(CountLines("package file refused: an image was replaced"), 1u);
    else
        ExpectRefusalNamed();
    EXPECT_EQ(FlashBytes(1, kInfoBlockAddress, kInfoBlockBytes), info);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedImageLaneTest, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<Swap>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Tampers, SignedPackageLaneTest, ::testing::ValuesIn(kTampers),
                         [](const ::testing::TestParamInfo<Tamper>& info) {
                             // The names must be unique and hold only letters, digits and
                             // underscores, as GoogleTest requires.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmo::test
