/*
 * Checks how the ttys of a sysfs tree become a list of USB serial ports with COM number, ids,
 * name, path and location. The name-to-number rule is tested by itself; the other tests list a
 * temporary tree, and some change it and list it again. The expected lists run in COM order, which
 * is why entries are checked by index.
 */
#include "platform/eboot/usb_serial_devices.h"

#include <gtest/gtest.h>

#include "tests/platform/eboot/fake_sysfs.h"
#include "tests/support/temp_folder.h"

namespace pelmo::sysfs {
namespace {

using test::FakeSysfs;
using test::TempFolder;

TEST(UsbSerialDevices, ComNumberOfTty) {
    // ttyACM numbers start at 100 and ttyUSB numbers at 200 while they fit below 200 and 256;
    // beyond that the base is 1000 or 2000. So ttyACM99 is 199 but ttyACM100 is 1100, and ttyUSB56
    // is 2056. 0 means no COM number, also for an index too large for 16 bits.
    const std::pair<const char*, uint16_t> cases[] = {
        {"ttyACM0", 100},
        {"ttyACM99", 199},
        {"ttyACM100", 1100},
        {"ttyUSB0", 200},
        {"ttyUSB55", 255},
        {"ttyUSB56", 2056},
        {"ttyS0", 0},
        {"ttyACM", 0},
        {"ttyACMx", 0},
        {"ttyUSB-1", 0},
        {"ttyACM99999999999", 0},
        {"", 0},
    };
    for (const auto& [name, com] : cases) EXPECT_EQ(ComNumberOfTty(name), com) << name;
}

TEST(UsbSerialDevices, FindsAcmAndUsbSerialTtysThroughTheirUsbParent) {
    TempFolder dir;
    FakeSysfs fs(dir.Path());
    fs.AddTty(fs.AddUsbDevice("1-2", "0e8d", "2000", "MT65xx Preloader"), "ttyACM1");
    // An empty product writes no product file, so the name falls back to "USB Serial Device".
    fs.AddTty(fs.AddUsbDevice("1-3", "0403", "6001", ""), "ttyUSB0");
    fs.AddVirtualTty("tty0");
    fs.AddVirtualTty("ttyACM7");  // no device link: not a USB device

    auto list = ListUsbSerialDevices(fs.Root(), "/dev");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].hardwareId, "USB\\VID_0E8D&PID_2000");
    EXPECT_EQ(list[0].friendlyName, "MT65xx Preloader (COM101)");
    EXPECT_EQ(list[0].devicePath, "/dev/ttyACM1");
    EXPECT_EQ(list[0].comNumber, 101);
    EXPECT_EQ(list[0].ownerPid, 0);
    EXPECT_EQ(list[1].hardwareId, "USB\\VID_0403&PID_6001");
    EXPECT_EQ(list[1].friendlyName, "USB Serial Device (COM200)");
    EXPECT_EQ(list[1].devicePath, "/dev/ttyUSB0");
}

TEST(UsbSerialDevices, LocationIsTheUsbDevicesPortChainAndSurvivesReenumeration) {
    TempFolder dir;
    FakeSysfs fs(dir.Path());
    // Behind a hub: bus 1, root port 1, hub ports 4 and 12 (never to be read
    // as 11.2, so the separators stay).
    fs.AddTty(fs.AddUsbDevice("1-1.4", "0e8d", "2000", "Preloader", "0123456789ABCDEF"),
              "ttyACM0");
    fs.AddTty(fs.AddUsbDevice("1-1.12", "0e8d", "2000", "Preloader"), "ttyACM1");

    auto list = ListUsbSerialDevices(fs.Root(), "/dev");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].location, "1-1.4");
    EXPECT_EQ(list[0].serial, "0123456789ABCDEF");
    EXPECT_EQ(list[1].location, "1-1.12");
    EXPECT_EQ(list[1].serial, "");

    // The boot ROM leaves and comes back as the high-speed port: another tty,
    // other ids, the same place.
    fs.Unplug("ttyACM0");
    fs.Reenumerate("1-1.4", "2001");
    // Uses the existing device folder, so product and serial stay as they were. ttyACM2 is COM102
    // and now sorts after ttyACM1, at index 1.
    fs.AddTty(dir.Path() + "/devices/usb1/1-1.4", "ttyACM2");
    list = ListUsbSerialDevices(fs.Root(), "/dev");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].devicePath, "/dev/ttyACM2");
    EXPECT_EQ(list[1].hardwareId, "USB\\VID_0E8D&PID_2001");
    EXPECT_EQ(list[1].location, "1-1.4");
}

TEST(UsbSerialDevices, SkipsDevicesWithoutValidIdsAndFollowsUnplugs) {
    TempFolder dir;
    FakeSysfs fs(dir.Path());
    fs.AddTty(fs.AddUsbDevice("1-1", "0e8d", "2000", "ok"), "ttyACM0");
    fs.AddTty(fs.AddUsbDevice("1-4", "zz", "2000", "bad vid"), "ttyACM2");
    fs.AddTty(fs.AddUsbDevice("1-5", "0e8d", "20001", "long pid"), "ttyACM3");
    // Control characters and trailing blanks must not reach the friendly name, which becomes "ctl
    // chars" plus the COM number.
    fs.AddTty(fs.AddUsbDevice("1-6", "0e8d", "2001", "ctl\x01\x7f chars  "), "ttyACM4");

    // The slash at the end of the device folder must not be doubled in the paths.
    auto list = ListUsbSerialDevices(fs.Root(), "/dev/");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].friendlyName, "ctl chars (COM104)");
    EXPECT_EQ(list[1].devicePath, "/dev/ttyACM4");

    fs.Unplug("ttyACM0");
    list = ListUsbSerialDevices(fs.Root(), "/dev");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].comNumber, 104);
}

TEST(UsbSerialDevices, MissingRootGivesNothing) {
    EXPECT_TRUE(ListUsbSerialDevices("/nonexistent/sys", "/dev").empty());
    // FakeSysfs is left out on purpose, since its constructor would create class/tty.
    TempFolder dir;
    EXPECT_TRUE(ListUsbSerialDevices(dir.Path(), "/dev").empty());  // no class/tty
}

}  // namespace
}  // namespace pelmo::sysfs
