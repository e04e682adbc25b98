#include "platform/eboot/device_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace pelmo::registry {
namespace {

using test::TempFolder;

// Gives the pid of a process that has already ended. The child leaves through _exit so that it
// does not flush the parent's copied buffers or run its exit handlers, and waitpid reaps it, since
// an unreaped child would still occupy its pid.
pid_t DeadPid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// The COM number is put only into the friendly name, as in "(COM5)"; `comNumber` is left alone,
// because the registry reads the number from that name. The default owner is the test process,
// which is alive, so the entry counts as present.
DeviceEntry MakeEntry(uint16_t com, const std::string& path = "/dev/pts/99",
                      pid_t owner = getpid()) {
    DeviceEntry e;
    e.hardwareId = "USB\\VID_0E8D&PID_2000";
    e.friendlyName = "MediaTek PreLoader USB VCOM (COM" + std::to_string(com) + ")";
    e.devicePath = path;
    e.ownerPid = owner;
    return e;
}

// Goes around RegisterDevice to place contents that it would refuse. The temporary stream closes
// at the end of the statement, so the text is in the file before anything lists it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the order of the list, which the sorting test depends on.
std::vector<uint16_t> Coms(const std::vector<DeviceEntry>& list) {
    std::vector<uint16_t> out;
    for (const auto& e : list) out.push_back(e.comNumber);
    return out;
}

TEST(DeviceRegistry, RegisteredEntryIsListedWithItsFieldsAndRemovedAgain) {
    TempFolder dir;
    std::string folder = dir.File("registry");  // created on first use
    DeviceEntry e = MakeEntry(5, "/dev/pts/7");
    // Takes the entry by reference and fills in `entryFile`, which UnregisterDevice uses later to
    // find the file.
    ASSERT_TRUE(RegisterDevice(folder, e));
    EXPECT_FALSE(e.entryFile.empty());

    auto list = ListDevices(folder);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hardwareId, "USB\\VID_0E8D&PID_2000");
    EXPECT_EQ(list[0].friendlyName, "MediaTek PreLoader USB VCOM (COM5)");
    EXPECT_EQ(list[0].devicePath, "/dev/pts/7");
    EXPECT_EQ(list[0].ownerPid, getpid());
    EXPECT_EQ(list[0].comNumber, 5);
    EXPECT_EQ(list[0].entryFile, e.entryFile);
    EXPECT_EQ(DevicePathOfCom(folder, 5), "/dev/pts/7");
    // A number without an entry gives an empty path, and so does 0, which stands for no COM
    // number.
    EXPECT_EQ(DevicePathOfCom(folder, 6), "");
    EXPECT_EQ(DevicePathOfCom(folder, 0), "");

    EXPECT_TRUE(UnregisterDevice(e));
    EXPECT_TRUE(ListDevices(folder).empty());
}

TEST(DeviceRegistry, LocationAndSerialAreKeptAndOptional) {
    TempFolder dir;
    std::string folder = dir.File("registry");
    DeviceEntry located = MakeEntry(5, "/dev/pts/7");
    located.location = "pelmo-77.0";
    located.serial = "SN-0001";
    DeviceEntry plain = MakeEntry(6, "/dev/pts/8");
    ASSERT_TRUE(RegisterDevice(folder, located));
    ASSERT_TRUE(RegisterDevice(folder, plain));

    // Sorted by COM number, so COM5 with the optional fields comes first and COM6 without them
    // second.
    auto list = ListDevices(folder);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].location, "pelmo-77.0");
    EXPECT_EQ(list[0].serial, "SN-0001");
    EXPECT_EQ(list[1].location, "");
    EXPECT_EQ(list[1].serial, "");

    DeviceEntry bad = MakeEntry(7, "/dev/pts/9");
    // Entries are stored line by line, so a line break inside a value would begin a new line in
    // the file.
    bad.location = "1-1\n";
    EXPECT_FALSE(RegisterDevice(folder, bad));
}

TEST(DeviceRegistry, ListsByComNumberNumerically) {
    TempFolder dir;
    // Sorted as text these would come out as 10, 200, 3, 7.
    for (uint16_t com : {10, 3, 200, 7}) {
        DeviceEntry e = MakeEntry(com);
        ASSERT_TRUE(RegisterDevice(dir.Path(), e));
    }
    EXPECT_EQ(Coms(ListDevices(dir.Path())), (std::vector<uint16_t>{3, 7, 10, 200}));
}

TEST(DeviceRegistry, EntriesOfDeadOwnersAreIgnoredAndTheirNumberReused) {
    TempFolder dir;
    // Registering for a dead owner succeeds; the entry is passed over later, when it is read.
    DeviceEntry stale = MakeEntry(4, "/dev/pts/1", DeadPid());
    ASSERT_TRUE(RegisterDevice(dir.Path(), stale));
    DeviceEntry live = MakeEntry(6);
    ASSERT_TRUE(RegisterDevice(dir.Path(), live));

    EXPECT_EQ(Coms(ListDevices(dir.Path())), (std::vector<uint16_t>{6}));
    EXPECT_EQ(DevicePathOfCom(dir.Path(), 4), "");
    // Number 4 still has a file, but its owner is gone, so it is free again and the search that
    // starts there returns it at once.
    EXPECT_EQ(AllocateComNumber(dir.Path(), 4), 4);

    // Must replace the stale entry: the lookup below has to find the new path and not the old one.
    DeviceEntry again = MakeEntry(4, "/dev/pts/2");
    ASSERT_TRUE(RegisterDevice(dir.Path(), again));
    EXPECT_EQ(DevicePathOfCom(dir.Path(), 4), "/dev/pts/2");
}

TEST(DeviceRegistry, ComNumberTakenByAPresentEntryIsRefused) {
    TempFolder dir;
    DeviceEntry first = MakeEntry(3, "/dev/pts/1");
    ASSERT_TRUE(RegisterDevice(dir.Path(), first));
    // Both entries carry the pid of this process, so the pid alone does not make it the same
    // entry. `first` has the `entryFile` from its registration and `second` has none.
    DeviceEntry second = MakeEntry(3, "/dev/pts/2");
    EXPECT_FALSE(RegisterDevice(dir.Path(), second));
    EXPECT_EQ(DevicePathOfCom(dir.Path(), 3), "/dev/pts/1");

    // The owner may rewrite its own entry.
    first.devicePath = "/dev/pts/9";
    EXPECT_TRUE(RegisterDevice(dir.Path(), first));
    EXPECT_EQ(DevicePathOfCom(dir.Path(), 3), "/dev/pts/9");
    // Still one entry: the rewrite replaced the old contents and did not add a second file.
    EXPECT_EQ(ListDevices(dir.Path()).size(), 1u);
}

TEST(DeviceRegistry, EntriesWithControlCharactersAreNotWritten) {
    TempFolder dir;
    DeviceEntry e = MakeEntry(3);
    // Written out unchanged, this path would add an owner_pid line of its own to the file.
    e.devicePath = "/dev/pts/1\nowner_pid=1";
    EXPECT_FALSE(RegisterDevice(dir.Path(), e));
    // An entry with no fields set is refused as well.
    DeviceEntry empty;
    EXPECT_FALSE(RegisterDevice(dir.Path(), empty));
    EXPECT_TRUE(ListDevices(dir.Path()).empty());
}

TEST(DeviceRegistry, AllocatesTheLowestFreeNumberFromFirst) {
    TempFolder dir;
    // 3 is the default starting point, used here on an empty folder.
    EXPECT_EQ(AllocateComNumber(dir.Path()), 3);
    for (uint16_t com : {3, 4, 6}) {
        DeviceEntry e = MakeEntry(com);
        ASSERT_TRUE(RegisterDevice(dir.Path(), e));
    }
    // With 3, 4 and 6 taken, the gap at 5 is filled first; starting from 6 gives 7, and starting
    // from 1 gives 1. None of these calls reserves its number.
    EXPECT_EQ(AllocateComNumber(dir.Path()), 5);
    EXPECT_EQ(AllocateComNumber(dir.Path(), 6), 7);
    EXPECT_EQ(AllocateComNumber(dir.Path(), 1), 1);
    // A folder that does not exist yet counts as empty, so allocation works before the first
    // registration.
    EXPECT_EQ(AllocateComNumber(dir.File("missing")), 3);
}

TEST(DeviceRegistry, OddFilesAreIgnored) {
    TempFolder dir;
    DeviceEntry good = MakeEntry(8);
    ASSERT_TRUE(RegisterDevice(dir.Path(), good));
    std::string pid = std::to_string(getpid());
    std::string ok = "hardware_id=USB\\VID_0E8D&PID_2000\nfriendly_name=X (COM9)\n";
    struct Odd {
        const char* name;
        std::string text;
    };
    const Odd odds[] = {
        {"binary.dev", std::string("\0\xff\x01=\x02\n", 6)},
        {"nopid.dev", ok + "device_path=/dev/pts/3\n"},
        {"textpid.dev", ok + "device_path=/dev/pts/3\nowner_pid=abc\n"},
        {"negpid.dev", ok + "device_path=/dev/pts/3\nowner_pid=-1\n"},
        {"bigpid.dev", ok + "device_path=/dev/pts/3\nowner_pid=99999999999999999999\n"},
        {"nopath.dev", ok + "owner_pid=" + pid + "\n"},
        {"relpath.dev", ok + "device_path=pts/3\nowner_pid=" + pid + "\n"},
        {"ctrl.dev", ok + "device_path=/dev/\x01pts\nowner_pid=" + pid + "\n"},
        {"huge.dev",
         ok + "device_path=/dev/pts/3\nowner_pid=" + pid + "\n" + std::string(10000, 'x')},
        {".hidden.dev", ok + "device_path=/dev/pts/3\nowner_pid=" + pid + "\n"},
        {"wrongsuffix.txt", ok + "device_path=/dev/pts/3\nowner_pid=" + pid + "\n"},
        {"empty.dev", ""},
        {"COM99999999999999999999.dev",
         "hardware_id=USB\\VID_0E8D&PID_2000\nfriendly_name=X (COM99999999999999999999)\n"
         "device_path=/dev/pts/3\nowner_pid=" +
             pid + "\n"},
        {"com0.dev",
         "hardware_id=USB\\VID_0E8D&PID_2000\nfriendly_name=X (COM0)\n"
         "device_path=/dev/pts/3\nowner_pid=" +
             pid + "\n"},
    };
    for (const Odd& odd : odds) WriteFile(dir.File(odd.name), odd.text);
    mkdir(dir.File("folder.dev").c_str(), 0700);
    ASSERT_EQ(symlink(good.entryFile.c_str(), dir.File("link.dev").c_str()), 0);

    std::vector<RefusedEntry> refused;
    auto list = ListDevices(dir.Path(), &refused);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].comNumber, 8);
    // A port number that is no port is said, not read as COM0.
    ASSERT_EQ(refused.size(), 2u);
    std::sort(refused.begin(), refused.end(),
              [](const RefusedEntry& a, const RefusedEntry& b) { return a.file < b.file; });
    EXPECT_EQ(refused[0].file, dir.File("COM99999999999999999999.dev"));
    EXPECT_EQ(refused[0].why,
              "its port number COM99999999999999999999 is not one from COM1 to COM65535");
    EXPECT_EQ(refused[1].file, dir.File("com0.dev"));
}

TEST(DeviceRegistry, UnknownKeysAndCrLfAreAccepted) {
    TempFolder dir;
    // Written as an editor with Windows line ends might save it. A carriage return left on the
    // path would be a control character and cost the entry its place in the list. The file name
    // carries no number; COM12 comes from the friendly name.
    WriteFile(dir.File("hand.dev"),
              "# comment\r\nhardware_id=USB\\VID_0E8D&PID_2001\r\n"
              "extra=1\r\nfriendly_name=Y (COM12)\r\n"
              "device_path=/dev/pts/4\r\nowner_pid=" +
                  std::to_string(getpid()) + "\r\n");
    auto list = ListDevices(dir.Path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].comNumber, 12);
    EXPECT_EQ(list[0].devicePath, "/dev/pts/4");
}

TEST(DeviceRegistry, ComNumberOfName) {
    // The first complete "(COMn)" wins, so the name with 12 and 13 gives 12. The digits must run
    // right up to the closing bracket and fit into 16 bits, with 65535 as the largest; anything
    // else gives 0, meaning no number.
    const std::pair<const char*, uint16_t> cases[] = {
        {"USB VCOM (COM7)", 7},
        {"x (COM12) (COM13)", 12},
        {"(COM65535)", 65535},
        {"(COM65536)", 0},
        {"(COM)", 0},
        {"(COM12", 0},
        {"(COM1a)", 0},
        {"(COM-1)", 0},
        {"COM5", 0},
        {"", 0},
    };
    for (const auto& [name, com] : cases) EXPECT_EQ(ComNumberOfName(name), com) << name;
}

TEST(DeviceRegistry, ConcurrentRegistrationsGetDistinctNumbers) {
    TempFolder dir;
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own slot without a lock and no
    // slot moves.
    std::vector<DeviceEntry> entries(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int attempt = 0; attempt < 100; ++attempt) {
                // Allocation and registration are separate steps, so two threads can be offered
                // the same number. One registers it, the other is refused and asks again, which is
                // why this is a loop.
                uint16_t com = AllocateComNumber(dir.Path());
                entries[t] = MakeEntry(com, "/dev/pts/" + std::to_string(t));
                if (RegisterDevice(dir.Path(), entries[t])) return;
            }
        });
    }
    for (auto& th : threads) th.join();
    auto list = ListDevices(dir.Path());
    ASSERT_EQ(list.size(), static_cast<size_t>(kThreads));
    std::set<uint16_t> coms;
    for (const auto& e : list) coms.insert(e.comNumber);
    EXPECT_EQ(coms.size(), static_cast<size_t>(kThreads));
    // The eight numbers must be 3 to 10 without a gap, because a higher number is offered only
    // while the lower ones are taken.
    EXPECT_EQ(*coms.begin(), 3);
    EXPECT_EQ(*coms.rbegin(), 3 + kThreads - 1);
}

// Changes variables of the whole process, so they are saved first and put back at the end. The
// checks are non-fatal ones, so the restoring lines are reached even after a mismatch.
TEST(DeviceRegistry, DefaultFolderFollowsTheEnvironment) {
    auto restore = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    std::string savedOwn = getenv("PELMO_DEVICE_REGISTRY") ? getenv("PELMO_DEVICE_REGISTRY") : "";
    std::string savedXdg = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    // A separate flag is needed because an unset variable and an empty one both save as an empty
    // string.
    bool hadOwn = getenv("PELMO_DEVICE_REGISTRY") != nullptr;
    bool hadXdg = getenv("XDG_RUNTIME_DIR") != nullptr;

    // Both variables are set, and the registry's own one must win. The lines below then remove one
    // source at a time to walk down the order: runtime folder, cache under the home folder, and
    // finally no folder.
    setenv("PELMO_DEVICE_REGISTRY", "/x/reg", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
    EXPECT_EQ(DefaultRegistryFolder(), "/x/reg");
    unsetenv("PELMO_DEVICE_REGISTRY");
    EXPECT_EQ(DefaultRegistryFolder(), "/run/user/5/pelmo-devices");
    unsetenv("XDG_RUNTIME_DIR");
    // No shared /tmp folder: the user's own cache instead.
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    bool hadHome = getenv("HOME") != nullptr;
    setenv("HOME", "/home/tech", 1);
    EXPECT_EQ(DefaultRegistryFolder(), "/home/tech/.cache/pelmo/devices");
    unsetenv("HOME");
    // With no source left the result is empty; CheckRegistryFolder refuses an empty name.
    EXPECT_EQ(DefaultRegistryFolder(), "");

    restore("PELMO_DEVICE_REGISTRY", hadOwn ? savedOwn.c_str() : nullptr);
    restore("XDG_RUNTIME_DIR", hadXdg ? savedXdg.c_str() : nullptr);
    restore("HOME", hadHome ? savedHome.c_str() : nullptr);
}

// A folder of another user: as root one is made by chown; otherwise the
// root-owned "/" serves.
std::string ForeignFolder(TempFolder& dir) {
    if (geteuid() != 0) return "/";
    std::string folder = dir.File("squatted");
    EXPECT_EQ(mkdir(folder.c_str(), 0777), 0);
    EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    // Set explicitly because the umask may have removed write bits from the mode given to mkdir.
    // The folder is then writable, and its owner is what is wrong with it.
    EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
    return folder;
}

TEST(DeviceRegistryTrust, SquattedOrLooseFoldersAreRefusedWithWhatToDo) {
    TempFolder dir;
    const std::string loose = dir.File("loose");
    ASSERT_EQ(mkdir(loose.c_str(), 0700), 0);
    // A separate chmod, since with a umask of 022 mkdir would turn 0777 into 0755 and the folder
    // would not be loose.
    ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
    const std::string groupWritable = dir.File("group");
    ASSERT_EQ(mkdir(groupWritable.c_str(), 0700), 0);
    ASSERT_EQ(chmod(groupWritable.c_str(), 0770), 0);
    const std::string squatted = ForeignFolder(dir);
    // A plain file where a folder is expected.
    const std::string file = dir.Write("plain", "x");

    for (const std::string& folder : {loose, groupWritable, squatted, file}) {
        std::string problem;
        EXPECT_FALSE(CheckRegistryFolder(folder, &problem)) << folder;
        // The message has to name the folder and the DeviceRegistry setting, so the user knows
        // what is wrong and where to change it.
        EXPECT_NE(problem.find(folder), std::string::npos) << problem;
        EXPECT_NE(problem.find("DeviceRegistry"), std::string::npos) << problem;
        DeviceEntry e = MakeEntry(5);
        EXPECT_FALSE(RegisterDevice(folder, e)) << folder;
    }

    // An entry planted in a loose folder is never listed.
    std::ofstream(loose + "/COM5.dev") << "hardware_id=USB\\VID_0E8D&PID_2000\n"
                                       << "friendly_name=x (COM5)\ndevice_path=/dev/pts/1\n"
                                       << "owner_pid=" << getpid() << "\n";
    // The planted entry is complete and its owner is alive, so only the mode of the folder can
    // keep it out of the list.
    EXPECT_TRUE(ListDevices(loose).empty());
    std::string problem;
    EXPECT_FALSE(CheckRegistryFolder("", &problem));
}

TEST(DeviceRegistryTrust, MissingFoldersAreCreatedPrivate) {
    TempFolder dir;
    // None of the three levels exists yet, so the parents have to be created as well.
    const std::string folder = dir.File("cache/pelmo/devices");
    std::string problem;
    ASSERT_TRUE(PrepareRegistryFolder(folder, &problem)) << problem;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions. The parent
    // is checked below too, because a loose parent would let others rename or replace the private
    // folder inside it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(dir.File("cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    DeviceEntry e = MakeEntry(5);
    // RegisterDevice prepares a missing folder by itself, here next to the first one and under
    // parents that already exist.
    EXPECT_TRUE(RegisterDevice(dir.File("cache/pelmo/other"), e));
}

TEST(DeviceRegistryTrust, EntriesOfAnotherUserAreIgnored) {
    // Only root may give a file to another user, so the test is skipped for others and not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempFolder dir;
    const std::string folder = dir.File("reg");
    DeviceEntry mine = MakeEntry(5, "/dev/pts/5");
    DeviceEntry theirs = MakeEntry(6, "/dev/pts/6");
    ASSERT_TRUE(RegisterDevice(folder, mine));
    ASSERT_TRUE(RegisterDevice(folder, theirs));
    // The contents stay valid and name this live process; only the owner of the file changes, so
    // that alone must exclude COM6.
    ASSERT_EQ(chown(theirs.entryFile.c_str(), 65534, 65534), 0);
    auto list = ListDevices(folder);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].comNumber, 5);
}

}  // namespace
}  // namespace pelmo::registry
