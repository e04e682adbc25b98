#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/formats/scrambled_file.h"
#include "core/lane/product_constants.h"
#include "platform/flashlib/da_file.h"
#include "platform/flashlib/scatter_file.h"
#include "sim/pack/demo_package.h"
#include "sim/pack/pack_command.h"
#include "sim/pack/package_builder.h"
#include "tests/support/temp_folder.h"

namespace pelmo::pack {
namespace {

namespace fs = std::filesystem;

class PackTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body. Without it an empty root would turn
    // each Path() into a name relative to the working directory.
    void SetUp() override { ASSERT_FALSE(m_temp.Path().empty()); }

    std::string Path(const std::string& name) const { return (root / name).string(); }
    // A failed write is recorded but the path is still returned. Tests pass names such as
    // "in/db.txt" without making the folder first, so they rely on WriteWholeFile to create it.
    std::string Write(const std::string& name, const std::string& content) {
        std::string error;
        EXPECT_TRUE(WriteWholeFile(Path(name), content, &error)) << error;
        return Path(name);
    }
    std::string Plain(const std::string& path) {
        std::string content, error;
        EXPECT_TRUE(ReadWholeFile(path, &content, &error)) << error;
        return content;
    }
    // Returns a marker text instead of an empty string when the read fails, so a failure can't be
    // taken for an empty file. The explicit length keeps zero bytes in the content.
    static std::string Unscrambled(const std::string& path) {
        size_t length = 0;
        std::unique_ptr<uint8_t[]> data = ReadScrambledFile(path, &length);
        if (!data) return "<unreadable>";
        return std::string(reinterpret_cast<char*>(data.get()), length);
    }
    // Takes the arguments from the command word on, without a program name. Both streams are
    // emptied first, so checks on out and err see only the latest command.
    int Run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return RunPackCommand(args, out, err);
    }

    test::TempFolder m_temp;
    // Must stay below m_temp: members are initialised in declaration order, and this one reads the
    // folder's path.
    fs::path root{m_temp.Path()};
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(PackTest, DemoPackageReadsBackAsTheToolReadsIt) {
    std::string pkg = Path("install");
    DemoPackage demo;
    std::string error;
    ASSERT_TRUE(MakeDemoPackage(pkg, Path("inputs"), &demo, &error)) << error;
    ASSERT_EQ(demo.references.size(), 2u);

    EXPECT_EQ(Unscrambled(ConfigurationFolder(pkg) + "CommercialDB.cfg"), DemoCommercialDb(demo));
    EXPECT_TRUE(CheckCommercialDb(DemoCommercialDb(demo)).empty());

    std::vector<flashlib::ScatterRegion> regions;
    flashlib::ScatterError scatterError;
    ASSERT_EQ(
        flashlib::ReadScatterFile(DataFolder(pkg) + demo.strScatterName, 40, regions, scatterError),
        0)
        << scatterError.reason;
    std::map<std::string, uint64_t> begins;
    for (const auto& r : regions) begins[r.name] = r.begin;

    // Runs on across both references instead of restarting, so images must be visited in the same
    // order in which their contents were numbered when the package was made.
    uint32_t seed = 1;
    for (const DemoReference& ref : demo.references) {
        std::string imeis = Unscrambled(ConfigurationFolder(pkg) + ref.strCuRef + ".txt");
        for (const std::string& imei : ref.imeis) {
            EXPECT_EQ(imei.size(), 15u);
            EXPECT_NE(imeis.find(imei), std::string::npos) << imei;
        }
        EXPECT_EQ(ref.strCuRef.size(), static_cast<size_t>(kCuRefLen));
        EXPECT_EQ(ref.strCuRef.substr(0, kModelCodeLen), kModelCode);

        std::string android, custpack;
        for (const DemoImage& image : ref.images) {
            SCOPED_TRACE(image.strName);
            std::string expected = DemoImageContent(image, seed++);
            std::string path = DataFolder(pkg) + image.strName;
            // Only the perso (X) file is read scrambled.
            std::string stored = image.strName[0] == 'X' ? Unscrambled(path) : Plain(path);
            EXPECT_EQ(stored, expected);
            // Has to come before the lookup below, because operator[] would add a missing region
            // with begin 0, and an image placed at 0 would then pass.
            ASSERT_EQ(begins.count(image.strRegion), 1u);
            EXPECT_EQ(begins[image.strRegion], image.nBegin);
            if (image.strRegion == "ANDROID") android = image.strName;
            if (image.strRegion == "CUSTPACK") custpack = image.strName;
        }
        // Get Version's available version from the package, and the current
        // version a handset shows once it carries these names.
        std::string part = custpack.substr(4, 4);
        // The version is three characters plus the four taken from the CUSTPACK name. On a name
        // shaped like LG71A001.mbn, substr(4, 4) gives "A001"; on one shaped like YQ001A01.mbn,
        // substr(2, 3) gives "001". The package token's last three characters and the ANDROID name
        // must therefore agree. If no CUSTPACK image was met, substr on the empty name throws and
        // the test fails.
        EXPECT_EQ(ref.strPackageToken.substr(ref.strPackageToken.size() - 3) + part,
                  ref.strAvailableVer);
        EXPECT_EQ(android.substr(2, 3) + part, ref.strAvailableVer);
    }
}

TEST_F(PackTest, DemoImagesCarryTheMarkerWhereTheImageCheckLooks) {
    const DemoPackage demo = DescribeDemoPackage();
    for (const DemoImage& image : demo.references[0].images) {
        std::string bytes = DemoImageContent(image, 7);
        ASSERT_EQ(bytes.size(), image.nSize);
        // The search window starts at byte 0, so the position found is also the offset in the
        // image. A marker that crosses or lies past byte 512 counts as absent.
        size_t at = bytes.substr(0, 512).find(std::string(kRootingMarker, kRootingMarkerLen));
        if (image.strRegion == "UBOOT" || image.strRegion == "BOOTIMG") {
            EXPECT_EQ(at, kDemoMarkerOffset) << image.strRegion;
        } else if (image.strRegion == "ANDROID") {
            // Also proves that the marker is there, since npos is far larger than 256.
            EXPECT_LT(at, 256u);
        } else {
            EXPECT_EQ(at, std::string::npos) << image.strRegion;
        }
    }
}

TEST_F(PackTest, DemoImagesFitTheirRegionsAndTheUserArea) {
    std::vector<flashlib::ScatterRegion> regions;
    flashlib::ScatterError error;
    ASSERT_EQ(flashlib::ParseScatter(DemoScatter(), 40, regions, error), 0) << error.reason;
    const DemoPackage demo = DescribeDemoPackage();
    for (const DemoImage& image : demo.references[1].images) {
        // The end is exclusive and starts at 1 GiB, which serves the image with no region after
        // it. The loop pulls it down to the nearest region that begins later: with regions at 0,
        // 0x40000 and 0x80000, an image at 0x40000 gets 0x80000 as its end. The strict comparison
        // keeps an image's own region from setting a size of zero.
        uint64_t end = 1ull << 30;
        for (const auto& r : regions) {
            if (r.begin > image.nBegin && r.begin < end) end = r.begin;
        }
        EXPECT_LE(image.nBegin + image.nSize, end) << image.strRegion;
    }
}

TEST_F(PackTest, CommercialDbFindings) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;  // substrings, in order
    };
    const Case cases[] = {
        {"*** Start of Field Definition\nQX71EU0100001;x\n", {}},
        {"header\nQX71EU0100001;x\n", {"no \"*...Start of Field Definition\""}},
        {"*** Start of Field Definition\n\nQX71EU0100001;x\n", {"line 2 is empty"}},
        {"*** Start of Field Definition\r\n\r\nQX71;x\r\n", {}},
        {"*** Start of Field Definition\nQX71EU0100001;x", {"line 2 has no line end"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> findings = CheckCommercialDb(c.text);
        // Fatal, because the loop below indexes expected by the position of each finding.
        ASSERT_EQ(findings.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < findings.size(); ++i) {
            EXPECT_NE(findings[i].find(c.expected[i]), std::string::npos) << findings[i];
        }
    }
}

// Each case spoils one input and leaves the others usable, so the reason found in the error
// belongs to that input. The cases share one target folder, which must still be absent after each
// of them; a folder left by one case would also fail those after it.
TEST_F(PackTest, BadInputsFailBeforeAnythingIsWritten) {
    std::string db = Write("db.txt", "* Start of Field Definition\n");
    std::string image = Write("YQ001A01.mbn", "android");
    std::string badList = Write("imeis.lst", "354000000000011\n");
    struct Case {
        const char* what;
        PackageInputs inputs;
        const char* reason;
    };
    const Case cases[] = {
        {"no db", {"", {}, {image}, "", ""}, "no CommercialDB"},
        {"missing db", {Path("absent.txt"), {}, {image}, "", ""}, "cannot open"},
        {"missing image", {db, {}, {image, Path("UB71A001.mbn")}, "", ""}, "cannot open"},
        {"missing scatter", {db, {}, {image}, Path("absent.sca"), ""}, "cannot open"},
        {"list name", {db, {badList}, {image}, "", ""}, "<commercial reference>.txt"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(BuildPackage(Path("install"), c.inputs, nullptr, &error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(fs::exists(Path("install"))) << c.what;
    }
}

// The empty second line in the database is deliberate: it must yield a warning while the build
// still returns 0 and stores the text unchanged. The lower-case xs71a001.mbn shows that the choice
// of which image to scramble ignores case.
TEST_F(PackTest, BuildCommandScramblesWhatTheToolReadsScrambled) {
    std::string db = Write("in/db.txt", "*** Start of Field Definition\n\nlater\n");
    std::string list = Write("in/QX71EU0100001.txt", "354000000000011\r\n");
    std::string perso = Write("in/xs71a001.mbn", "perso bytes");
    std::string logo = Write("in/LG71A001.mbn", "logo bytes");
    std::string scatter = Write("in/QX71MT89.sca", "PRELOADER 0x0\n");
    std::string pkg = Path("install");
    ASSERT_EQ(Run({"build", pkg, "--db", db, "--imei", list, "--image", perso, "--image", logo,
                   "--scatter", scatter}),
              0)
        << err.str();
    EXPECT_NE(err.str().find("warning: CommercialDB line 2 is empty"), std::string::npos);

    EXPECT_EQ(Unscrambled(ConfigurationFolder(pkg) + "CommercialDB.cfg"), Plain(db));
    EXPECT_EQ(Unscrambled(ConfigurationFolder(pkg) + "QX71EU0100001.txt"), Plain(list));
    EXPECT_EQ(Unscrambled(DataFolder(pkg) + "xs71a001.mbn"), "perso bytes");
    EXPECT_EQ(Plain(DataFolder(pkg) + "LG71A001.mbn"), "logo bytes");
    EXPECT_EQ(Plain(DataFolder(pkg) + "QX71MT89.sca"), "PRELOADER 0x0\n");

    ASSERT_EQ(Run({"show", ConfigurationFolder(pkg) + "QX71EU0100001.txt"}), 0);
    EXPECT_EQ(out.str(), "354000000000011\r\n");
    EXPECT_EQ(Run({"show", DataFolder(pkg) + "LG71A001.mbn"}), 1);
    EXPECT_NE(err.str().find("not a scrambled file"), std::string::npos);
}

TEST_F(PackTest, NckCommandPrintsRecordsAndNamesADamagedTail) {
    std::string file;
    for (const char* record : {"QX71EU0100001,2013-05-06 10:00:00,first", "second record"}) {
        // The bound is only an upper limit for the allocation. The length reported by
        // ScrambleRecord decides how many bytes are appended, so records follow each other with no
        // padding.
        std::vector<uint8_t> buffer(ScrambleRecordBound(std::strlen(record)));
        uint64_t length = 0;
        ASSERT_EQ(ScrambleRecord(reinterpret_cast<const uint8_t*>(record), std::strlen(record),
                                 buffer.data(), &length),
                  1);
        file.append(reinterpret_cast<char*>(buffer.data()), length);
    }
    std::string whole = Write("whole.nck", file);
    ASSERT_EQ(Run({"nck", whole}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "record 1: QX71EU0100001,2013-05-06 10:00:00,first\nrecord 2: second record\n");

    // Dropping three bytes damages just the last record. The first must still be printed before
    // the command reports the byte position and returns 1.
    std::string cut = Write("cut.nck", file.substr(0, file.size() - 3));
    EXPECT_EQ(Run({"nck", cut}), 1);
    EXPECT_EQ(out.str(), "record 1: QX71EU0100001,2013-05-06 10:00:00,first\n");
    EXPECT_NE(err.str().find("at byte"), std::string::npos) << err.str();

    EXPECT_EQ(Run({"nck", Path("absent.nck")}), 1);
}

TEST_F(PackTest, DaCommandWritesAFileTheLibraryAccepts) {
    std::string da = Path("tool/QRN_AllInOne_DA.bin");
    ASSERT_EQ(Run({"da", da, "3.3001.2013.0"}), 0) << err.str();
    flashlib::DaImage image;
    ASSERT_EQ(flashlib::ReadDaFile(da, image), 0);
    EXPECT_EQ(image.version, "3.3001.2013.0");
    EXPECT_GT(image.payloadLength, 0u);

    // A version with two parts instead of four is refused before the output file is created.
    EXPECT_EQ(Run({"da", Path("bad.bin"), "3.3001"}), 1);
    EXPECT_FALSE(fs::exists(Path("bad.bin")));
    EXPECT_EQ(Run({"auth", Path("model.auth"), Path("absent.pub")}), 1);
}

// Covers missing commands, unknown commands and options, an option without its value, and too few
// or too many arguments. Each must give 2 and print the usage text, which keeps these apart from
// failures on real files.
TEST_F(PackTest, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"build"},
        {"build", "root"},
        {"build", "root", "--db"},
        {"build", "root", "--db", "x", "--colour", "red"},
        {"show"},
        {"nck", "a", "b"},
        {"make-demo"},
        {"da", "out"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(Run(args), 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(err.str().find("usage:"), std::string::npos);
    }
}

}  // namespace
}  // namespace pelmo::pack
