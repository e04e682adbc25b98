#include "core/settings/mac_address.h"

#include <gtest/gtest.h>

#include "tests/support/fake_os_services.h"
#include "tests/support/platform_guard.h"

namespace pelmo {
namespace {

TEST(MacAddressTest, FormatsTheAdapterAddressAndIsEmptyWithoutOne) {
    test::FakeOsServices os;
    os.mac[0] = 0xAB;
    os.mac[5] = 0x09;
    Platform platform;
    platform.os = &os;
    test::PlatformGuard guard(platform);

    ReadMacAddress();
    EXPECT_EQ(g_strMacAddress.Get(), "AB-1A-2B-3C-4D-09");

    os.hasAdapter = false;
    ReadMacAddress();
    EXPECT_EQ(g_strMacAddress.Get(), "");
}

}  // namespace
}  // namespace pelmo
