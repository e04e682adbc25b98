// Every file that names users or handsets is created 0600 whatever the
// umask, and a looser one left by an older run is tightened when reopened;
// in a folder technicians share (setgid) it is the folder's group's, 0660.
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/formats/nck_record.h"
#include "core/settings/private_file.h"
#include "platform/assembly/standard_platform.h"
#include "platform/eboot/linux_eboot_library.h"
#include "platform/flashlib/debug_log.h"
#include "platform/fota/session_store.h"
#include "sim/upload/nck_handover.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

using test::TempFolder;

// Runs a table of writers through the same permission checks. Each writer drives one real code
// path that leaves a file behind and returns that file's path; the parameterized tests call it
// under an open umask, under a strict one, and again after its file was loosened to 0644. The
// expected mode is 0600 each time, read back by ModeOf while UmaskGuard holds the process umask
// for the scope. Plain tests then cover the stream, atomic-write and folder helpers, and the log
// folder set up by StandardPlatform.
struct Writer {
    const char* name;
    // Writes into `folder`; returns the path of the private file.
    std::function<std::string(const std::string& folder)> write;
};

// A writer must succeed when its own earlier output is still in the folder, because the loose-file
// test calls it twice on one folder. The name becomes a test name suffix, so it must be unique and
// hold only letters, digits and underscores.
const Writer kWriters[] = {
    {"nck_record",
     [](const std::string& folder) {
         std::string path = folder + "/AA-BB_user_2026-01-01.nck";
         const uint8_t bytes[] = {1, 2, 3};
         std::string cause;
         EXPECT_TRUE(AppendNckBytes(path, bytes, sizeof bytes, &cause)) << cause;
         return path;
     }},
    {"flashlib_log",
     [](const std::string& folder) {
         std::string path = folder + "/flashlib.log";
         flashlib::DebugLog log(path);
         EXPECT_EQ(log.On(), 0);
         log.Line("IMEI %s", "123456789012345");
         return path;
     }},
    {"pelmo_log",
     [](const std::string& folder) {
         std::string path = folder + "/logs/pelmo.log";
         LinuxEbootLibrary eboot(EbootConfig{{}, path});
         eboot.EbootLogOn();
         eboot.EbootLogLine("user tech1");
         eboot.EbootLogOff();
         return path;
     }},
    {"upload_log",
     [](const std::string& folder) {
         std::string output = folder + "/output";
         std::string outbox = folder + "/outbox";
         ::mkdir(output.c_str(), 0700);
         ::mkdir(outbox.c_str(), 0700);
         std::string name = "AA_tech1_2026-01-01.nck";
         FILE* f = std::fopen((output + "/" + name).c_str(), "wb");
         if (f != nullptr) std::fclose(f);
         upload::HandoverRequest request{output, outbox, folder + "/upload.log", name};
         std::string error;
         EXPECT_EQ(upload::HandOver(request, &error), upload::kHandoverDone) << error;
         return folder + "/upload.log";
     }},
    {"fota_session_manifest",
     [](const std::string& folder) {
         std::string session = folder + "/session";
         fota::SessionManifest manifest{"603-ABC", "1A2", {}, true};
         EXPECT_EQ(fota::WriteManifest(session, manifest), 999);
         return session + "/.manifest.json";
     }},
};

// A failed stat gives 0, which matches no expected mode, so a missing file fails the comparison.
// The mask 07777 drops the file type but keeps setgid: a shared folder reads as 02775, where 0777
// would reduce it to 0775.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The umask belongs to the whole process. Declare the guard after the TempFolder, so that the
// folder is made under the normal mask and the old mask is back before the folder is removed.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_old); }

  private:
    mode_t m_old;
};

class PrivateFiles : public ::testing::TestWithParam<Writer> {};

TEST_P(PrivateFiles, CreatedOwnerOnlyUnderAnOpenUmask) {
    TempFolder dir;
    // A zero mask removes nothing, so a file opened the ordinary way with 0666 would stay 0666;
    // 0600 has to come from the writer itself.
    UmaskGuard open(0);
    std::string path = GetParam().write(dir.Path());
    EXPECT_EQ(ModeOf(path), 0600u) << path;
}

TEST_P(PrivateFiles, CreatedOwnerWritableUnderAStrictUmask) {
    TempFolder dir;
    // This mask also takes the owner's write bit: a file merely created with 0600 would end as
    // 0600 & ~0277 = 0400. The writer has to set the mode explicitly to reach 0600.
    UmaskGuard strict(0277);
    std::string path = GetParam().write(dir.Path());
    EXPECT_EQ(ModeOf(path), 0600u) << path;
}

TEST_P(PrivateFiles, LooseFileOfAnEarlierRunIsTightened) {
    TempFolder dir;
    std::string path = GetParam().write(dir.Path());
    // chmod ignores the umask, so the file is exactly 0644 before the second write reopens it.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    GetParam().write(dir.Path());
    EXPECT_EQ(ModeOf(path), 0600u) << path;
}

// A group of this process other than its own, where it has one: the file
// must take the folder's group, not the writer's.
gid_t SharedGroup() {
    if (::geteuid() == 0) return 65534;  // nogroup
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] != ::getegid()) return groups[i];
    }
    return ::getegid();
}

TEST_P(PrivateFiles, InASharedFolderTheyBelongToItsGroupAndStayClosedToOthers) {
    TempFolder dir;
    UmaskGuard usual(022);
    const gid_t group = SharedGroup();
    ASSERT_EQ(::chown(dir.Path().c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 02770), 0);
    std::string path = GetParam().write(dir.Path());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
    EXPECT_EQ(st.st_gid, group) << path;
    // A folder made on the way (logs/, a session) is shared like its parent.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (folder != dir.Path()) {
        EXPECT_EQ(ModeOf(folder), 02770u) << folder;
    }

    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    GetParam().write(dir.Path());
    EXPECT_EQ(ModeOf(path), 0660u) << "world-readable file of an earlier run";
}

INSTANTIATE_TEST_SUITE_P(Writers, PrivateFiles, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return std::string(info.param.name);
                         });

// Private keys: nothing for others, read at most for the bench's group.
TEST(SecretFile, GroupMayOnlyReadAndOnlyTheBenchGroup) {
    constexpr gid_t kBench = 1234;
    constexpr gid_t kNone = static_cast<gid_t>(-1);
    struct Case {
        mode_t mode;
        gid_t group, bench;
        const char* says;  // empty: accepted
    };
    const Case cases[] = {
        {0600, 0, kNone, ""},
        {0400, kBench, kBench, ""},
        {0640, kBench, kBench, ""},
        {0640, 100, kBench, "not the pelmo group"},
        {0640, 100, kNone, "not the pelmo group"},
        {0660, kBench, kBench, "may change it"},
        {0604, kBench, kBench, "others have access (mode 0604)"},
        {0644, kBench, kBench, "others have access"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        const std::string problem = SecretAccessProblem(S_IFREG | c.mode, c.group, c.bench);
        if (*c.says == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        }
    }
}

TEST(PrivateFile, StreamModesOtherThanWriteAndAppendAreRefused) {
    TempFolder dir;
    // The file does not exist, so a plain fopen would return null too, but with ENOENT. EINVAL
    // shows that the mode was refused.
    EXPECT_EQ(OpenPrivateStream(dir.File("x"), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PrivateFile, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporary) {
    TempFolder dir;
    // The old text is longer on purpose: overwriting in place without truncation would leave its
    // tail behind "new".
    std::string path = dir.Write("state", "old content that is longer");
    ASSERT_TRUE(WritePrivateFileAtomic(path, "new"));
    EXPECT_EQ(dir.Read("state"), "new");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(dir.Entries().size(), 1u);
}

// The log folder the tool makes is private like its files; the package's
// shared folder (setgid, for the pelmo group) keeps its mode, and the log in
// it is the group's.
TEST(PrivateFolder, TheLogFolderIsMadePrivateAndASharedOneKeepsItsMode) {
    struct Case {
        const char* name;
        mode_t existing;  // 0: the tool makes it
        mode_t expected;
        mode_t logFile;
    };
    const Case cases[] = {
        {"made by the tool", 0, 0700, 0600},
        {"made by the package", 02770, 02770, 0660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        UmaskGuard open(022);
        const std::string logs = dir.Path() + "/bench/logs";
        if (c.existing != 0) {
            ASSERT_TRUE(MakePrivateFolders(logs));
            ASSERT_EQ(::chmod(logs.c_str(), c.existing), 0);
        }
        InstallationSettings settings;
        settings.strLogFolder = logs;
        settings.strDeviceRegistry = dir.Path() + "/devices";
        {
            StandardPlatform platform(settings, nullptr);
            EXPECT_EQ(ModeOf(logs), c.expected);
            if (c.existing == 0) {
                EXPECT_EQ(ModeOf(dir.Path() + "/bench"), 0700u);
            }
            EbootLibrary* eboot = platform.platform().eboot;
            ASSERT_NE(eboot, nullptr);
            eboot->EbootLogOn();
            eboot->EbootLogLine("user tech1");
            eboot->EbootLogOff();
            EXPECT_EQ(ModeOf(platform.EbootLogFile()), c.logFile);
        }
        EXPECT_EQ(ModeOf(logs), c.expected);
    }
}

TEST(PrivateFolder, MakesEveryMissingFolderAndRefusesAFileInTheWay) {
    TempFolder dir;
    UmaskGuard open(0);
    EXPECT_TRUE(MakePrivateFolders(dir.Path() + "/a/b/c/"));
    for (const char* folder : {"/a", "/a/b", "/a/b/c"}) {
        EXPECT_EQ(ModeOf(dir.Path() + folder), 0700u) << folder;
    }
    EXPECT_TRUE(MakePrivateFolders(dir.Path() + "/a/b")) << "an existing folder is no error";
    const std::string file = dir.Write("file", "x");
    std::string failed;
    EXPECT_FALSE(MakePrivateFolders(file, &failed));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(failed, file);
    // The reported path is the one that could not be made, not the file that blocks it.
    EXPECT_FALSE(MakePrivateFolders(file + "/below", &failed));
    EXPECT_EQ(failed, file + "/below");
}

}  // namespace
}  // namespace pelmo
