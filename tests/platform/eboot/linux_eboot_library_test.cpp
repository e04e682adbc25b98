/*
 * Checks how LinuxEbootLibrary lists serial ports, notices device changes and keeps its debug log.
 * The device tests fill a registry folder and a fake sysfs tree inside one temporary folder, point
 * the library's config at both, and query by class, product id and vendor id. DevicePathOfComPort
 * and HardwareIdMatches are called directly, with no library object. The log tests switch the log
 * on and off, and those that check its text read the file back once the library has been
 * destroyed.
 */
#include "platform/eboot/linux_eboot_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/eboot/fake_sysfs.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

using test::FakeSysfs;
using test::TempFolder;

// A file that cannot be opened gives an empty string, so a check that some text is absent proves
// nothing by itself; the checks for text that is present show the file was written.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Three devices share pid 2000: registry ports COM4 and COM5, and ttyACM0. Pid 2001 has only
// ttyACM1 and pid 0003 only COM6, so a count tells which sources were searched.
class EbootDevices : public ::testing::Test {
  protected:
    EbootDevices() : m_sysfs(m_dir.File("sys")) {
        m_sysfs.AddTty(m_sysfs.AddUsbDevice("1-1", "0e8d", "2000", "MediaTek USB Port", "SN42"),
                       "ttyACM0");
        m_sysfs.AddTty(m_sysfs.AddUsbDevice("1-2", "0e8d", "2001", "High speed"), "ttyACM1");
        // COM5 goes in before COM4 so that the order of registration differs from the COM order
        // the listing test expects. COM4 also has a lower-case id with a revision at its end,
        // which must still count as pid 2000.
        Register(5, "USB\\VID_0E8D&PID_2000", "/dev/pts/5");
        Register(4, "usb\\vid_0e8d&pid_2000&rev_0100", "/dev/pts/4");
        Register(6, "USB\\VID_0E8D&PID_0003", "/dev/pts/6");
    }

    // A failed ASSERT_TRUE returns from this function only; the constructor carries on with the
    // next entry and the test is marked as failed.
    void Register(uint16_t com, const std::string& hwid, const std::string& path) {
        registry::DeviceEntry e;
        e.hardwareId = hwid;
        // Only COM5 has a location, which lets the location test see a registry entry with one and
        // another without.
        if (com == 5) e.location = "pelmo-5";
        e.friendlyName = "MediaTek PreLoader USB VCOM (COM" + std::to_string(com) + ")";
        e.devicePath = path;
        ASSERT_TRUE(registry::RegisterDevice(m_dir.File("reg"), e));
    }

    EbootConfig Config() {
        EbootConfig c;
        c.devices.registryFolder = m_dir.File("reg");
        c.devices.sysfsRoot = m_sysfs.Root();
        // Paths of sysfs devices are this folder plus the tty name. /dev/ttyACM0 is expected in
        // the results although the fixture creates no such node.
        c.devices.devFolder = "/dev";
        c.logFile = m_dir.File("debug.log");
        return c;
    }

    // Must stay declared before m_sysfs: members are built in this order, and the fake tree is
    // created at a path taken from this folder.
    TempFolder m_dir;
    FakeSysfs m_sysfs;
};

TEST_F(EbootDevices, CountsDevicesOfTheIdentityFromBothSources) {
    LinuxEbootLibrary lib(Config());
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, "2000", "0E8D"), 3);
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, "2000", "0e8d"), 3);
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, "0003", "0E8D"), 1);
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, "2001", "0E8D"), 1);
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, "2002", "0E8D"), 0);
    // Ids match whole, so the leading part of 2000 finds nothing. A null pid also counts as no
    // match.
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, "200", "0E8D"), 0);
    EXPECT_EQ(lib.EbootGetDeviceNumber(kPortsClassGuid, nullptr, "0E8D"), 0);
    DeviceClassGuid other = kPortsClassGuid;
    // Flips one bit in the last byte of the GUID, which shows that the class is compared to its
    // very end.
    other.data4[7] ^= 1;
    EXPECT_EQ(lib.EbootGetDeviceNumber(other, "2000", "0E8D"), 0);
}

TEST_F(EbootDevices, ListsFriendlyNamesAndPathsInComOrder) {
    LinuxEbootLibrary lib(Config());
    // Index order is COM order: 4 and 5 from the registry, then ttyACM0 with number 100 + 0.
    const char* expected[][2] = {
        {"MediaTek PreLoader USB VCOM (COM4)", "/dev/pts/4"},
        {"MediaTek PreLoader USB VCOM (COM5)", "/dev/pts/5"},
        {"MediaTek USB Port (COM100)", "/dev/ttyACM0"},
    };
    for (int i = 0; i < 3; ++i) {
        char name[80];
        char path[512];
        uint32_t v1 = 0, v2 = 0;
        ASSERT_NE(lib.EbootGetPresentDevicePath(kPortsClassGuid, "2000", "0E8D", i, name,
                                                sizeof(name), &v1, path, sizeof(path), &v2),
                  0);
        EXPECT_STREQ(name, expected[i][0]);
        EXPECT_STREQ(path, expected[i][1]);
        // The reported size includes the terminator: "MediaTek USB Port (COM100)" has 26
        // characters and gives 27.
        EXPECT_EQ(v1, std::string(expected[i][0]).size() + 1);
    }
    // Index 3 is one past the last device. The old text is there to show that a failed call
    // empties the name instead of leaving it as it was.
    char name[80] = "old";
    char path[16] = "old";
    EXPECT_EQ(lib.EbootGetPresentDevicePath(kPortsClassGuid, "2000", "0E8D", 3, name, 80, nullptr,
                                            path, 16, nullptr),
              0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(lib.EbootGetPresentDevicePath(kPortsClassGuid, "2000", "0E8D", -1, name, 80, nullptr,
                                            path, 16, nullptr),
              0);
}

TEST_F(EbootDevices, CutsNamesToTheirBuffersAndAcceptsNullBuffers) {
    LinuxEbootLibrary lib(Config());
    // Eight bytes hold seven characters and the terminator, so the name ends at "MediaTe"; four
    // bytes leave "/de" of the path.
    char name[8];
    char path[4];
    ASSERT_NE(lib.EbootGetPresentDevicePath(kPortsClassGuid, "2000", "0E8D", 0, name, sizeof(name),
                                            nullptr, path, sizeof(path), nullptr),
              0);
    EXPECT_STREQ(name, "MediaTe");
    EXPECT_STREQ(path, "/de");
    // With null buffers of size 0 the call still reports that the device exists.
    EXPECT_NE(lib.EbootGetPresentDevicePath(kPortsClassGuid, "2000", "0E8D", 0, nullptr, 0, nullptr,
                                            nullptr, 0, nullptr),
              0);
}

TEST_F(EbootDevices, LocationsComeWithTheirNamesFromBothSources) {
    LinuxEbootLibrary lib(Config());
    struct Seen {
        std::string name, location, serial;
    };
    std::vector<Seen> seen;
    // Has no upper bound: the loop ends only when the call returns 0 past the last device, and
    // that call must also empty the name and location.
    for (int i = 0;; ++i) {
        char name[80], location[64], serial[64];
        if (lib.EbootGetPresentDeviceLocation(kPortsClassGuid, "2000", "0E8D", i, name,
                                              sizeof name, location, sizeof location, serial,
                                              sizeof serial) == 0) {
            EXPECT_STREQ(name, "");
            EXPECT_STREQ(location, "");
            break;
        }
        seen.push_back({name, location, serial});
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "MediaTek PreLoader USB VCOM (COM4)");
    EXPECT_EQ(seen[0].location, "");  // a registry entry without one
    EXPECT_EQ(seen[1].name, "MediaTek PreLoader USB VCOM (COM5)");
    EXPECT_EQ(seen[1].location, "pelmo-5");
    EXPECT_EQ(seen[2].name, "MediaTek USB Port (COM100)");
    // For a sysfs device the location is the name of its USB device folder, here devices/usb1/1-1.
    EXPECT_EQ(seen[2].location, "1-1");
    EXPECT_EQ(seen[2].serial, "SN42");

    // "1-1" and its terminator fill the four bytes exactly, so nothing is lost. The name and
    // serial buffers may be null while the location is asked for.
    char cut[4];
    ASSERT_NE(lib.EbootGetPresentDeviceLocation(kPortsClassGuid, "2000", "0E8D", 2, nullptr, 0,
                                                cut, sizeof cut, nullptr, 0),
              0);
    EXPECT_STREQ(cut, "1-1");
}

TEST_F(EbootDevices, ComPathLookupCoversRegistryAndSysfs) {
    DeviceSources s = Config().devices;
    EXPECT_EQ(DevicePathOfComPort(s, 5), "/dev/pts/5");
    // 101 is ttyACM1, as 100 + 1. No tty has number 102, and neither 102 nor 0 gives a path.
    EXPECT_EQ(DevicePathOfComPort(s, 101), "/dev/ttyACM1");
    EXPECT_EQ(DevicePathOfComPort(s, 102), "");
    EXPECT_EQ(DevicePathOfComPort(s, 0), "");
}

// Waits (bounded) for the library's change count to move past `mark`.
bool ChangeAfter(LinuxEbootLibrary& lib, uint64_t mark) {
    // Polls because the count may move some time after the change itself. 5000 sleeps of 1 ms
    // allow at least five seconds before giving up.
    for (int i = 0; i < 5000; ++i) {
        if (lib.EbootDeviceChangeCount() != mark) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The change count moves when a device comes or goes in the registry or in
// the device folder, also for a registry folder made after the watch began.
TEST_F(EbootDevices, ChangeCountMovesWhenDevicesComeAndGo) {
    EbootConfig config = Config();
    // This folder does not exist yet when the library starts; the device folder is made
    // beforehand.
    config.devices.registryFolder = m_dir.File("later");
    config.devices.devFolder = m_dir.File("dev");
    ASSERT_EQ(::mkdir(config.devices.devFolder.c_str(), 0700), 0);
    LinuxEbootLibrary lib(config);

    // Each mark is taken before its change. Taken afterwards, it could already include the change,
    // and the wait would run out.
    uint64_t mark = lib.EbootDeviceChangeCount();
    registry::DeviceEntry e;
    e.hardwareId = "USB\\VID_0E8D&PID_2001";
    e.friendlyName = "MediaTek DA USB VCOM (Android) (COM9)";
    e.devicePath = "/dev/pts/9";
    ASSERT_TRUE(registry::RegisterDevice(config.devices.registryFolder, e));
    // Moved when the folder came (the watch is in place from then on) or
    // when the entry did.
    ASSERT_TRUE(ChangeAfter(lib, mark));

    mark = lib.EbootDeviceChangeCount();
    registry::UnregisterDevice(e);
    EXPECT_TRUE(ChangeAfter(lib, mark));

    mark = lib.EbootDeviceChangeCount();
    // An empty regular file is enough to stand for a new tty node; opening the stream creates it.
    std::ofstream(config.devices.devFolder + "/ttyACM7") << "";
    EXPECT_TRUE(ChangeAfter(lib, mark));
}

TEST(HardwareIdMatches, Cases) {
    struct Case {
        const char* hwid;
        const char* vid;
        const char* pid;
        bool match;
    };
    // The rows fix the rules: the USB prefix is required, case and field order do not matter, and
    // further fields are allowed. Ids must be equal over their full length, so PID_20001 does not
    // match 2000, nor does VID_0E8D match E8D.
    const Case cases[] = {
        {"USB\\VID_0E8D&PID_2000", "0E8D", "2000", true},
        {"usb\\vid_0e8d&pid_2000", "0E8D", "2000", true},
        {"USB\\VID_0E8D&PID_2000&MI_00", "0e8d", "2000", true},
        {"USB\\PID_2000&VID_0E8D", "0E8D", "2000", true},
        {"USB\\VID_0E8D&PID_20001", "0E8D", "2000", false},
        {"USB\\VID_0E8D&PID_2001", "0E8D", "2000", false},
        {"HID\\VID_0E8D&PID_2000", "0E8D", "2000", false},
        {"USB\\VID_0E8D", "0E8D", "2000", false},
        {"USB\\VID_0E8D&PID_2000", "E8D", "2000", false},
        {"USB\\VID_0E8D&PID_2000", "0E8D", "20 0", false},
        {"", "0E8D", "2000", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HardwareIdMatches(c.hwid, c.vid, c.pid), c.match) << c.hwid << " " << c.vid;
    }
}

class EbootLog : public ::testing::Test {
  protected:
    EbootConfig Config() {
        EbootConfig c;
        c.devices.sysfsRoot.clear();
        c.logFile = m_dir.File("debug.log");
        return c;
    }
    TempFolder m_dir;
};

TEST_F(EbootLog, WritesLinesOnlyWhileOnAndTakesThemLiterally) {
    {
        // The inner scope destroys the library before the file is read, so the checks do not
        // depend on when lines are flushed.
        LinuxEbootLibrary lib(Config());
        lib.EbootLogLine("before on");
        lib.EbootLogOn();
        EXPECT_TRUE(lib.LogIsOn());
        lib.EbootLogLine("The 2 times to connect");
        lib.EbootLogLine("braces {} and %d stay");
        // The space after \x01 matters: a hex escape takes in all hex digits that follow, so a
        // letter such as "a" directly after it would change the byte.
        lib.EbootLogLine("Cu ref is \xFF\xFF\x01 and\nmore");
        lib.EbootLogLine(nullptr);
        lib.EbootLogOff();
        lib.EbootLogLine("after off");
        // Switching on again must append, since the lines from the first spell are still looked
        // for below.
        lib.EbootLogOn();
        lib.EbootLogLine("appended");
    }
    std::string text = ReadAll(m_dir.File("debug.log"));
    EXPECT_EQ(text.find("before on"), std::string::npos);
    EXPECT_EQ(text.find("after off"), std::string::npos);
    EXPECT_NE(text.find("The 2 times to connect\n"), std::string::npos);
    EXPECT_NE(text.find("braces {} and %d stay\n"), std::string::npos);
    EXPECT_NE(text.find("appended\n"), std::string::npos);
    // Bytes a handset sent stay on their one line, escaped.
    EXPECT_NE(text.find("Cu ref is \\xFF\\xFF\\x01 and\\x0Amore\n"), std::string::npos) << text;
}

TEST_F(EbootLog, UnwritableFileLeavesTheLogOff) {
    EbootConfig c = Config();
    // /proc takes no new folders, not even from root, so opening the log fails whoever runs the
    // test.
    c.logFile = "/proc/pelmo-cannot-write/debug.log";
    LinuxEbootLibrary lib(c);
    lib.EbootLogOn();
    EXPECT_FALSE(lib.LogIsOn());
    lib.EbootLogLine("dropped");
}

TEST_F(EbootLog, LinesFromManyThreadsAreKeptWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    {
        LinuxEbootLibrary lib(Config());
        lib.EbootLogOn();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Takes t by value because the loop changes it while threads run; lib is shared by
            // reference, so the threads are joined before its scope ends.
            threads.emplace_back([&lib, t] {
                for (int i = 0; i < kLines; ++i) {
                    lib.EbootLogLine(
                        ("lane " + std::to_string(t) + " line " + std::to_string(i)).c_str());
                }
            });
        }
        std::thread toggler([&lib] {
            // Switching on a log that is already on, while others write, must neither drop nor
            // split their lines.
            for (int i = 0; i < 10; ++i) lib.EbootLogOn();
        });
        for (auto& th : threads) th.join();
        toggler.join();
    }
    std::string text = ReadAll(m_dir.File("debug.log"));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            std::string line = "lane " + std::to_string(t) + " line " + std::to_string(i) + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace pelmo
