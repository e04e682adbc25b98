#include "platform/os/linux_os_services.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/eboot/fake_sysfs.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

using test::FakeSysfs;
using test::TempFolder;

// A pseudo-terminal whose slave end is registered as COM `com`.
class RegisteredPty {
  public:
    // Any failed step returns early and leaves m_ok false, so a test must check Ok() before it
    // relies on the port. The slave can be opened only after grantpt and unlockpt.
    RegisteredPty(const std::string& registry, uint16_t com) {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        char name[128];
        if (ptsname_r(m_master, name, sizeof(name)) != 0) return;
        m_entry.hardwareId = "USB\\VID_0E8D&PID_2000";
        // The COM number enters the entry only here, as "(COM7)" for com 7.
        m_entry.friendlyName = "MediaTek PreLoader USB VCOM (COM" + std::to_string(com) + ")";
        m_entry.devicePath = name;
        m_ok = registry::RegisterDevice(registry, m_entry);
    }
    // The entry goes before the master closes, so the registry doesn't name a terminal that is
    // gone. This also runs after Unregister() or a failed constructor, with an entry that is not
    // registered.
    ~RegisteredPty() {
        registry::UnregisterDevice(m_entry);
        if (m_master >= 0) close(m_master);
    }
    bool Ok() const { return m_ok; }
    const std::string& Path() const { return m_entry.devicePath; }
    void Unregister() { registry::UnregisterDevice(m_entry); }

  private:
    int m_master = -1;
    bool m_ok = false;
    registry::DeviceEntry m_entry;
};

class OsServicesTest : public ::testing::Test {
  protected:
    // m_sysfs gets its path from m_dir, so m_dir must stay declared first.
    OsServicesTest() : m_sysfs(m_dir.File("sys")) {}
    // "reg" has to match the folder the tests pass to RegisteredPty, or the port would not be
    // found.
    LinuxOsServices Make() {
        OsConfig c;
        c.devices.registryFolder = m_dir.File("reg");
        c.devices.sysfsRoot = m_sysfs.Root();
        c.devices.devFolder = m_dir.File("dev");
        return LinuxOsServices(c);
    }
    void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

    TempFolder m_dir;
    FakeSysfs m_sysfs;
};

// flock belongs to the open file, not the process, so a second open in this same test conflicts
// just as another program would. Closing the holder frees the lock.
TEST_F(OsServicesTest, OpenTestOpensAFreePtyAndFailsWhileItIsHeld) {
    RegisteredPty pty(m_dir.File("reg"), 7);
    ASSERT_TRUE(pty.Ok());
    LinuxOsServices os = Make();
    EXPECT_TRUE(os.TestOpenComPort(7));
    EXPECT_TRUE(os.TestOpenComPort(7));  // the test leaves nothing open

    int holder = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(os.TestOpenComPort(7));
    close(holder);
    EXPECT_TRUE(os.TestOpenComPort(7));

    EXPECT_FALSE(os.TestOpenComPort(8));
    EXPECT_FALSE(os.TestOpenComPort(0));
    // The terminal itself still exists here; losing the registry entry alone must make the port
    // unknown.
    pty.Unregister();
    EXPECT_FALSE(os.TestOpenComPort(7));
}

TEST_F(OsServicesTest, HighSpeedSearchLockIsSharedOrExclusiveAcrossHolders) {
    // Two services objects stand for two tool processes: each open of the
    // lock file is its own flock holder.
    LinuxOsServices a = Make();
    LinuxOsServices b = Make();
    int shared1 = -1, shared2 = -1, exclusive = -1;
    ASSERT_TRUE(a.TryLockHsSearch(false, &shared1));
    EXPECT_GE(shared1, 0);
    ASSERT_TRUE(b.TryLockHsSearch(false, &shared2));  // searches by location side by side
    // One shared holder is enough to block an exclusive one. After shared1 is released, shared2
    // still blocks it, and only when both are gone does the exclusive lock succeed.
    EXPECT_FALSE(b.TryLockHsSearch(true, &exclusive));
    a.UnlockHsSearch(shared1);
    EXPECT_FALSE(a.TryLockHsSearch(true, &exclusive));
    b.UnlockHsSearch(shared2);
    ASSERT_TRUE(a.TryLockHsSearch(true, &exclusive));
    int other = -1;
    EXPECT_FALSE(b.TryLockHsSearch(true, &other));
    // An exclusive holder keeps out shared ones as well.
    EXPECT_FALSE(b.TryLockHsSearch(false, &other));
    a.UnlockHsSearch(exclusive);
    ASSERT_TRUE(b.TryLockHsSearch(true, &other));
    b.UnlockHsSearch(other);
}

// A handset's claim holds against every other holder and goes with the
// process that held it, killed included.
TEST_F(OsServicesTest, HandsetClaimHoldsAcrossProcessesUntilItsHolderEnds) {
    LinuxOsServices a = Make();
    LinuxOsServices b = Make();
    int mine = -1, other = -1;
    ASSERT_TRUE(a.TryClaimHandset(7, &mine));
    EXPECT_GE(mine, 0);
    EXPECT_FALSE(b.TryClaimHandset(7, &other));
    ASSERT_TRUE(b.TryClaimHandset(8, &other)) << "another port is another claim";
    b.ReleaseHandsetClaim(other);
    a.ReleaseHandsetClaim(mine);
    ASSERT_TRUE(b.TryClaimHandset(7, &other));
    b.ReleaseHandsetClaim(other);

    // A process that holds the claim and is killed: the claim goes with it.
    // The child inherits this claim; once this process lets go of its part,
    // the child alone holds it.
    ASSERT_TRUE(a.TryClaimHandset(9, &mine));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;) ::pause();
    }
    a.ReleaseHandsetClaim(mine);
    EXPECT_FALSE(b.TryClaimHandset(9, &other));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(b.TryClaimHandset(9, &other));
    b.ReleaseHandsetClaim(other);
}

TEST_F(OsServicesTest, OpenTestResolvesSysfsDevices) {
    m_sysfs.AddTty(m_sysfs.AddUsbDevice("1-1", "0e8d", "2000", "Port"), "ttyACM2");
    LinuxOsServices os = Make();
    EXPECT_FALSE(os.TestOpenComPort(102));  // listed, but no device node
    // An empty regular file is enough: the open test doesn't insist on a terminal. Port 102 is the
    // tty named ttyACM2.
    WriteFile(m_dir.File("dev/ttyACM2"), "");
    EXPECT_TRUE(os.TestOpenComPort(102));
}

// The services object is made before the files exist, so the addresses must be read at each call.
TEST_F(OsServicesTest, AdapterAddressIsTheFirstNonLoopbackNonZeroInNameOrder) {
    std::string net = m_sysfs.Root() + "/class/net/";
    LinuxOsServices os = Make();
    uint8_t mac[6] = {};
    EXPECT_FALSE(os.ReadAdapterAddress(mac));

    // None of these five may be chosen. Flags 0x9 include the loopback bit 0x8, which rules out
    // a-loop despite its usable address and a name that sorts first. The others have an all-zero
    // address, no address at all, or twelve bytes instead of six.
    WriteFile(net + "lo/address", "00:00:00:00:00:00\n");
    WriteFile(net + "lo/flags", "0x9\n");
    WriteFile(net + "a-loop/address", "02:00:00:00:00:01\n");
    WriteFile(net + "a-loop/flags", "0x9\n");
    WriteFile(net + "dummy0/address", "00:00:00:00:00:00\n");
    WriteFile(net + "eth0/address", "garbage\n");
    WriteFile(net + "ib0/address", "80:00:02:08:fe:80:00:00:00:00:00:00\n");
    EXPECT_FALSE(os.ReadAdapterAddress(mac));

    // wlan0 is valid too, as 0x1003 lacks bit 0x8, and is written first, but enp3s0 sorts before
    // it. enp3s0 has no flags file and upper-case digits, and both must be accepted.
    WriteFile(net + "wlan0/address", "aa:bb:cc:dd:ee:ff\n");
    WriteFile(net + "wlan0/flags", "0x1003\n");
    WriteFile(net + "enp3s0/address", "3C:97:0E:01:02:03\n");
    ASSERT_TRUE(os.ReadAdapterAddress(mac));
    const uint8_t expected[6] = {0x3C, 0x97, 0x0E, 0x01, 0x02, 0x03};
    EXPECT_TRUE(std::equal(mac, mac + 6, expected));
}

TEST_F(OsServicesTest, FoldersAndFiles) {
    LinuxOsServices os = Make();
    std::string folder = m_dir.File("out");
    // Creating a folder that exists counts as success; a file of that name or a missing parent
    // doesn't.
    EXPECT_TRUE(os.CreateFolder(folder));
    EXPECT_TRUE(os.CreateFolder(folder));
    WriteFile(folder + "/a.nck", "x");
    WriteFile(folder + "/b.nck", "x");
    WriteFile(folder + "/c.txt", "x");
    WriteFile(folder + "/nck", "x");
    std::filesystem::create_directories(folder + "/d.nck");
    EXPECT_FALSE(os.CreateFolder(folder + "/a.nck"));
    EXPECT_FALSE(os.CreateFolder(m_dir.File("missing/child")));

    // "nck" lacks the dot and d.nck is a folder, so both are left out. Sorting makes the
    // comparison independent of the listing order.
    auto names = os.ListFolder(folder, ".nck");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.nck", "b.nck"}));
    EXPECT_TRUE(os.ListFolder(m_dir.File("missing"), ".nck").empty());

    uint64_t freeBytes = 0;
    EXPECT_TRUE(os.GetFreeDiskSpace(folder, &freeBytes));
    EXPECT_GT(freeBytes, 0u);
    EXPECT_FALSE(os.GetFreeDiskSpace(m_dir.File("missing"), &freeBytes));

    std::string exe = os.GetExecutablePath();
    EXPECT_EQ(exe.front(), '/');
    EXPECT_NE(exe.find("linux_os_services_test"), std::string::npos);
}

TEST_F(OsServicesTest, TempFolderEndsInSlash) {
    LinuxOsServices os = Make();
    const char* saved = getenv("TMPDIR");
    // A copy, because setenv may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    std::string folder;

    setenv("TMPDIR", m_dir.Path().c_str(), 1);
    ASSERT_TRUE(os.GetTempFolder(&folder));
    EXPECT_EQ(folder, m_dir.Path() + "/");
    // A TMPDIR that names a missing folder is treated like an unset one.
    setenv("TMPDIR", m_dir.File("missing").c_str(), 1);
    ASSERT_TRUE(os.GetTempFolder(&folder));
    EXPECT_EQ(folder, "/tmp/");
    unsetenv("TMPDIR");
    ASSERT_TRUE(os.GetTempFolder(&folder));
    EXPECT_EQ(folder, "/tmp/");

    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

// True once the process has no child left, zombie or running.
bool WaitNoChildren() {
    // Waits at most about 10 seconds, in 1000 steps of 10 ms. WNOWAIT leaves a zombie in place, so
    // this loop can't do the reaping it is meant to observe; waitid fails with ECHILD only once no
    // child is left.
    for (int i = 0; i < 1000; ++i) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(OsServicesTest, StartProgramPassesArgumentsUnchangedAndReapsTheChild) {
    LinuxOsServices os = Make();
    // A shell would split this name at the blanks, run the part after ";" and expand $HOME, so the
    // exact file appears only if the argument is passed on untouched.
    std::string odd = m_dir.File("a b; touch $HOME 'q'");
    ASSERT_TRUE(os.StartProgram("/usr/bin/touch", {odd}));
    EXPECT_TRUE(WaitNoChildren());
    EXPECT_TRUE(std::filesystem::exists(odd));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                            std::filesystem::directory_iterator()),
              2);  // sys/ and the one file

    EXPECT_FALSE(os.StartProgram(m_dir.File("no-such-program"), {}));
    EXPECT_FALSE(os.StartProgram("", {}));
}

}  // namespace
}  // namespace pelmo
