#include "sim/handset/handset_profile.h"

#include <gtest/gtest.h>

namespace pelmo::sim {
namespace {

constexpr const char* kMinimal = R"({"sla_public_key": "key.pem"})";

TEST(HandsetProfileTest, MinimalProfileGetsDefaultsAndResolvesPaths) {
    HandsetProfile p;
    std::string error;
    ASSERT_TRUE(ParseProfile(kMinimal, "/base", p, error)) << error;
    EXPECT_EQ(p.slaPublicKeyPath, "/base/key.pem");
    EXPECT_EQ(p.emmc.partSize[0], 4u << 20);
    EXPECT_EQ(p.faults.refuseConnects, 0u);
}

TEST(HandsetProfileTest, FullProfile) {
    const char* text = R"({
        "commercial_reference": "K407X-2ACNZW1", "imei": "351234567890123",
        "emergency": true, "com_number": 12, "sla_public_key": "/k.pem",
        "info_block": {"address": "0x3000000", "ptm": "P1A2", "date_letters": "AGM",
                       "android_name": "AB123XYZ", "custpack_name": "CU5678AB",
                       "spare_identity": "2143658709214365",
                       "raw": [{"offset": "0x300", "hex": "DEADBEEF"}],
                       "second_block_text": "ROOTED-MARKER-16"},
        "identity_block": "55555555555555580000000000000000",
        "battery_mv": 3300, "link_rate": 1000000,
        "emmc": {"boot1": 1024, "gp": [1, 2, 3, 4], "user": "0x100000000"},
        "faults": {"refuse_connects": 2, "unplug_after_bytes": 5000, "flip_byte_at": 100,
                   "flip_direction": "to_host", "no_high_speed": true,
                   "fail_write_region": "SYSTEM", "fail_write_address": 4096,
                   "stuck_byte_address": "0x2345", "response_delay_ms": 10}
    })";
    HandsetProfile p;
    std::string error;
    ASSERT_TRUE(ParseProfile(text, "/base", p, error)) << error;
    EXPECT_TRUE(p.emergency);
    EXPECT_EQ(p.comNumber, 12);
    EXPECT_EQ(p.infoBlock.address, 0x3000000u);
    EXPECT_EQ(p.emmc.partSize[0], 1024u);
    EXPECT_EQ(p.emmc.partSize[6], 4u);
    EXPECT_EQ(p.emmc.userSize, 0x100000000ull);
    EXPECT_EQ(p.faults.refuseConnects, 2u);
    EXPECT_FALSE(p.faults.flipIncoming);
    ASSERT_TRUE(p.faults.failWriteAddress.has_value());
    EXPECT_EQ(*p.faults.failWriteAddress, 4096u);
    ASSERT_TRUE(p.faults.stuckByteAddress.has_value());
    EXPECT_EQ(*p.faults.stuckByteAddress, 0x2345u);
    ASSERT_TRUE(p.identityBlock.has_value());
    EXPECT_EQ((*p.identityBlock)[7], 0x58);

    std::vector<uint8_t> block = BuildInfoBlock(p);
    ASSERT_EQ(block.size(), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[0xA6])), "K407X-2ACNZW1");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[0xBD])), "AB123XYZ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[0xD1])), "CU5678AB");
    EXPECT_EQ(block[0xE5], 0xFF);  // SEC_RO name empty
    EXPECT_EQ(block[0xF9], 0xFF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&block[0x27]), 4), "P1A2");
    EXPECT_EQ(block[0xA3], 'A');
    EXPECT_EQ(block[0xA5], 'M');
    EXPECT_EQ(block[0x141], 0x21);
    EXPECT_EQ(block[0x300], 0xDE);
    EXPECT_EQ(block[0x303], 0xEF);
}

TEST(HandsetProfileTest, LocationAndChipIdAreTheProfilesOrTheirOwn) {
    HandsetProfile given, derived, none;
    std::string error;
    ASSERT_TRUE(ParseProfile(R"({"sla_public_key":"k","usb_location":"1-1.4","usb_serial":"SN1",
                                 "chip_id":"000102030405060708090A0B0C0D0E0F"})",
                             "/b", given, error))
        << error;
    EXPECT_EQ(given.usbLocation, "1-1.4");
    EXPECT_EQ(given.usbSerial, "SN1");
    EXPECT_EQ(ChipIdOf(given), (std::array<uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                         12, 13, 14, 15}));

    ASSERT_TRUE(ParseProfile(kMinimal, "/b", derived, error)) << error;
    EXPECT_FALSE(derived.usbLocation.has_value());  // the handset makes one of its own
    ASSERT_TRUE(ParseProfile(R"({"sla_public_key":"k","usb_location":""})", "/b", none, error));
    EXPECT_EQ(none.usbLocation, "");  // no location at all

    // Derived from the name: stable, and different for another name.
    derived.name = "bench-1";
    HandsetProfile other = derived;
    other.name = "bench-2";
    EXPECT_EQ(ChipIdOf(derived), ChipIdOf(derived));
    EXPECT_NE(ChipIdOf(derived), ChipIdOf(other));
}

TEST(HandsetProfileTest, ImeiPacksAsTheToolDecodesIt) {
    std::vector<uint8_t> id = PackImei("123456789012347");
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id[0], 0x21);
    EXPECT_EQ(id[1], 0x43);
    EXPECT_EQ(id[6], 0x43);
    EXPECT_EQ(id[7], 0xF7);  // last digit low, filler high
    EXPECT_EQ(id[8], 0xFF);
}

struct BadProfile {
    const char* name;
    const char* json;
    const char* mentions;  // the error names the field
};

class BadProfileTest : public ::testing::TestWithParam<BadProfile> {};

TEST_P(BadProfileTest, RefusedWithFieldName) {
    HandsetProfile p;
    std::string error;
    EXPECT_FALSE(ParseProfile(GetParam().json, "/b", p, error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadProfileTest,
    ::testing::Values(
        BadProfile{"not_json", "{", "JSON"}, BadProfile{"not_object", "[1]", "object"},
        BadProfile{"no_key", "{}", "sla_public_key"},
        BadProfile{"unknown_field", R"({"sla_public_key":"k","colour":1})", "colour"},
        BadProfile{"imei_short", R"({"sla_public_key":"k","imei":"123"})", "imei"},
        BadProfile{"imei_letters", R"({"sla_public_key":"k","imei":"35123456789012X"})", "imei"},
        BadProfile{"negative_battery", R"({"sla_public_key":"k","battery_mv":-1})", "battery_mv"},
        BadProfile{"battery_text", R"({"sla_public_key":"k","battery_mv":"lots"})", "battery_mv"},
        BadProfile{"com_too_big", R"({"sla_public_key":"k","com_number":300})", "com_number"},
        BadProfile{"cu_ref_too_long",
                   R"({"sla_public_key":"k","commercial_reference":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})",
                   "commercial_reference"},
        BadProfile{"identity_wrong_size", R"({"sla_public_key":"k","identity_block":"00"})",
                   "identity_block"},
        BadProfile{"identity_not_hex",
                   R"({"sla_public_key":"k","identity_block":"zz555555555555580000000000000000"})",
                   "identity_block"},
        BadProfile{"raw_outside_block",
                   R"({"sla_public_key":"k","info_block":{"raw":[{"offset":4095,"hex":"0102"}]}})",
                   "info_block.raw"},
        BadProfile{"raw_no_bytes",
                   R"({"sla_public_key":"k","info_block":{"raw":[{"offset":16,"hex":" : "}]}})",
                   "info_block.raw"},
        BadProfile{"info_block_outside_flash",
                   R"({"sla_public_key":"k","emmc":{"user":4096},"info_block":{"address":0}})",
                   "info_block.address"},
        BadProfile{"gp_wrong_count", R"({"sla_public_key":"k","emmc":{"gp":[1,2]}})", "emmc.gp"},
        BadProfile{"user_zero", R"({"sla_public_key":"k","emmc":{"user":0}})", "emmc.user"},
        BadProfile{"flip_direction", R"({"sla_public_key":"k","faults":{"flip_direction":"up"}})",
                   "flip_direction"},
        BadProfile{"unknown_fault", R"({"sla_public_key":"k","faults":{"explode":true}})",
                   "explode"},
        BadProfile{"name_too_long", R"({"sla_public_key":"k","info_block":{"ptm":"TOOLONG"}})",
                   "info_block.ptm"},
        BadProfile{"chip_id_short", R"({"sla_public_key":"k","chip_id":"0011"})", "chip_id"},
        BadProfile{"location_spaces", R"({"sla_public_key":"k","usb_location":"1-1 4"})",
                   "usb_location"},
        BadProfile{"serial_not_text", R"({"sla_public_key":"k","usb_serial":7})", "usb_serial"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandsetProfileTest, MissingFileIsAnError) {
    HandsetProfile p;
    std::string error;
    EXPECT_FALSE(LoadProfile("/nonexistent/profile.json", p, error));
    EXPECT_NE(error.find("/nonexistent/profile.json"), std::string::npos);
}

}  // namespace
}  // namespace pelmo::sim
