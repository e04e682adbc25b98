// pelmo-cli verify-package on packages that pelmo-pack built and signed.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/package_manifest.h"
#include "platform/sla/sla_keys.h"
#include "sim/pack/demo_package.h"
#include "sim/pack/package_builder.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

// status stays -1 when the command could not be started or did not end by exiting, so it matches
// no real exit status.
struct RunResult {
    std::vector<std::string> lines;
    int status = -1;
};

// Runs the command to its end and splits its standard output into lines; the program's standard
// error is dropped and cannot add to the line count.
RunResult RunShell(const std::string& command) {
    RunResult result;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    std::string out;
    std::array<char, 512> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.lines.push_back(line);
    return result;
}

// Each test gets a new key pair and a demo package signed with it in a folder of its own, so a
// test may change or delete package files freely.
class VerifyPackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir.Path() + "/";
        std::string error;
        // The keys come first because MakeDemoPackage takes the private key's file. A failed
        // ASSERT in SetUp keeps the test body from running on half a package.
        ASSERT_TRUE(
            sla::GenerateKeyPair(m_dir.File("package.key"), m_dir.File("package.pub"), &error))
            << error;
        pack::DemoPackage demo;
        ASSERT_TRUE(pack::MakeDemoPackage(m_root, m_dir.File("inputs"), &demo, &error, 0,
                                          m_dir.File("package.key")))
            << error;
    }
    // Checks the package against the public half of the key that signed it; the tests change files
    // first and then call this.
    RunResult Verify() {
        return RunShell(std::string(PELMO_CLI_PATH) + " verify-package --root " + m_root +
                        " --key " + m_dir.File("package.pub"));
    }
    // The line of the file `name`, empty when none.
    static std::string LineOf(const RunResult& r, const std::string& name) {
        // The blank before and the colon after pin the whole name: a search for "A.mbn" does not
        // stop at "EXTRA.mbn: ".
        for (const std::string& line : r.lines) {
            if (line.find(" " + name + ": ") != std::string::npos) return line;
        }
        return std::string();
    }

    test::TempFolder m_dir;
    std::string m_root;
};

TEST_F(VerifyPackageTest, SignedPackagePassesWithALinePerFile) {
    RunResult r = Verify();
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.lines);
    std::vector<std::string> names = PackageFileNames(m_root);
    // The program prints one line beyond those of the files.
    ASSERT_EQ(r.lines.size(), names.size() + 1) << ::testing::PrintToString(r.lines);
    for (const std::string& name : names) {
        EXPECT_EQ(LineOf(r, name).rfind("ok ", 0), 0u) << name;
    }
    // This file lies outside the data folder and is listed by a path relative to it, which is why
    // sha256sum below runs from inside that folder.
    EXPECT_NE(LineOf(r, "../configuration/CommercialDB.cfg"), "");
    // The manifest is plain sha256sum(1) input.
    EXPECT_EQ(
        RunShell("cd " + pack::DataFolder(m_root) + " && sha256sum --check --quiet SHA256SUMS")
            .status,
        0);
}

TEST_F(VerifyPackageTest, ChangedMissingAndUnlistedFilesAreNamed) {
    std::vector<std::string> names = PackageFileNames(m_root);
    std::string changed = names.back();  // a file of bin/data
    std::string missing = names[names.size() - 2];
    std::ofstream(pack::DataFolder(m_root) + changed, std::ios::trunc) << "x";
    std::filesystem::remove(pack::DataFolder(m_root) + missing);
    std::ofstream(pack::DataFolder(m_root) + "EXTRA.mbn") << "extra";
    // A listed file with its listed bytes, read through a link out of the package.
    const std::string linked = names[names.size() - 3];
    std::filesystem::copy_file(pack::DataFolder(m_root) + linked, m_dir.File("elsewhere"));
    std::filesystem::remove(pack::DataFolder(m_root) + linked);
    std::filesystem::create_symlink(m_dir.File("elsewhere"), pack::DataFolder(m_root) + linked);
    // A link to another file of the package is no escape.
    std::filesystem::create_symlink(changed, pack::DataFolder(m_root) + "ALIAS.mbn");

    RunResult r = Verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineOf(r, changed).rfind("CHANGED ", 0), 0u) << LineOf(r, changed);
    EXPECT_NE(LineOf(r, changed)
                  .find("found 2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"),
              std::string::npos);
    EXPECT_EQ(LineOf(r, missing).rfind("MISSING ", 0), 0u) << LineOf(r, missing);
    EXPECT_NE(LineOf(r, missing).find("found none"), std::string::npos);
    EXPECT_EQ(LineOf(r, "EXTRA.mbn").rfind("UNLISTED ", 0), 0u) << LineOf(r, "EXTRA.mbn");
    EXPECT_NE(LineOf(r, "EXTRA.mbn").find("listed none"), std::string::npos);
    EXPECT_EQ(LineOf(r, linked).rfind("OUTSIDE ", 0), 0u) << LineOf(r, linked);
    EXPECT_EQ(LineOf(r, "ALIAS.mbn").rfind("UNLISTED ", 0), 0u) << LineOf(r, "ALIAS.mbn");
}

TEST_F(VerifyPackageTest, ForeignKeyOrNoManifestIsNotAPass) {
    std::string error;
    ASSERT_TRUE(sla::GenerateKeyPair(m_dir.File("other.key"), m_dir.File("other.pub"), &error));
    RunResult foreign = RunShell(std::string(PELMO_CLI_PATH) + " verify-package --root " + m_root +
                                 " --key " + m_dir.File("other.pub"));
    EXPECT_EQ(foreign.status, 1);
    ASSERT_FALSE(foreign.lines.empty());
    EXPECT_NE(foreign.lines[0].find("does not verify"), std::string::npos) << foreign.lines[0];

    std::filesystem::remove(pack::DataFolder(m_root) + kPackageManifestName);
    std::filesystem::remove(pack::DataFolder(m_root) + kPackageSignatureName);
    // With a key, a package stripped of both files is not trusted; with
    // none, it is one that loads unchecked.
    RunResult stripped = Verify();
    EXPECT_EQ(stripped.status, 1);
    ASSERT_FALSE(stripped.lines.empty());
    EXPECT_NE(stripped.lines[0].find("is not trusted: a package key is named"), std::string::npos)
        << stripped.lines[0];
    RunResult absent =
        RunShell(std::string(PELMO_CLI_PATH) + " verify-package --root " + m_root + " --key ''");
    EXPECT_EQ(absent.status, 1);
    ASSERT_FALSE(absent.lines.empty());
    EXPECT_NE(absent.lines[0].find("has no SHA256SUMS"), std::string::npos) << absent.lines[0];
}

TEST(PackageManifestText, MalformedManifestsAreRefused) {
    const std::string digest(64, 'a');
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text is a sound manifest with one thing wrong, so a case that gets through points to
    // one rule.
    const Case cases[] = {
        {"no line end", digest + "  A.mbn"},
        {"short digest", std::string(63, 'a') + "  A.mbn\n"},
        {"upper-case digest", std::string(64, 'A') + "  A.mbn\n"},
        {"one blank", digest + " A.mbn\n"},
        {"no name", digest + "  \n"},
        {"leaves the folder", digest + "  ../../tool/pelmo\n"},
        {"sub folder", digest + "  sub/A.mbn\n"},
        {"twice", digest + "  A.mbn\n" + digest + "  A.mbn\n"},
    };
    for (const Case& c : cases) {
        std::vector<ManifestEntry> entries;
        std::string error;
        EXPECT_FALSE(ParseSha256Sums(c.text, &entries, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::vector<ManifestEntry> entries;
    std::string error;
    // Both forms that sha256sum writes are taken: two blanks, or a blank and "*" for binary mode.
    // The "../configuration/" prefix is accepted, while the other way out of the folder tried
    // above is refused.
    ASSERT_TRUE(ParseSha256Sums(digest + "  A.mbn\n" + digest + " *../configuration/B.txt\n",
                                &entries, &error))
        << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].strName, "../configuration/B.txt");
    // Output is ordered by name, not by input, and written with two blanks: "." sorts before "A",
    // so the second entry comes first.
    EXPECT_EQ(FormatSha256Sums(entries),
              digest + "  ../configuration/B.txt\n" + digest + "  A.mbn\n");
}

}  // namespace
}  // namespace pelmo
