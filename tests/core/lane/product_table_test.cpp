#include "core/lane/product_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/lane/product_constants.h"
#include "core/lane/slot_rules.h"
#include "core/settings/settings.h"

namespace pelmo {
namespace {

TEST(ProductTableTest, InstallsTheBuiltInRecord) {
    TheSettings().nProductCount = 0;
    InstallProductTable();
    EXPECT_EQ(TheSettings().nProductCount, 1);
    const ProductRecord& r = g_ProductTable[0];
    EXPECT_STREQ(r.strPlatform, "Lumora5");
    EXPECT_STREQ(r.strDisplayName, "Ostrel Q7");
    EXPECT_EQ(r.nStorageKind, 2);
    EXPECT_EQ(r.nBitmapId, 359);
    EXPECT_EQ(r.nCustomerCode, 4);
    EXPECT_STREQ(r.strAuthFile, "/QRN_6516.auth");
    EXPECT_STREQ(r.strModelCode, "QX71");
    EXPECT_EQ(r.nModelCodeLen, 4);
    EXPECT_EQ(r.nCuRefLen, 13);
    EXPECT_EQ(r.nChipCode, 5);
    EXPECT_EQ(r.nInfoBlockAddr, 0x1500000u);
    EXPECT_EQ(r.bRootCheck, 0);
    EXPECT_EQ(r.bExtendedInfo, 1);
    EXPECT_EQ(r.bFatFormatOptional, 0);
    EXPECT_EQ(r.nReserved, 0);
}

// The lanes compare references and the marker by these lengths.
TEST(ProductTableTest, BuiltInCheckValuesFitTheModel) {
    EXPECT_EQ(std::strlen(kModelCode), static_cast<size_t>(kModelCodeLen));
    EXPECT_EQ(std::strlen(kCuRefSubstFrom), 12u);
    EXPECT_EQ(std::strlen(kCuRefSubstTo), 12u);
    EXPECT_EQ(std::strlen(kCuRefPrefixFrom), 4u);
    EXPECT_EQ(std::strlen(kCuRefPrefixTo), 4u);
    EXPECT_EQ(std::strlen(kRootCheckExemptCuRef), static_cast<size_t>(kCuRefLen));
    EXPECT_EQ(std::strlen(kRootingMarker), static_cast<size_t>(kRootingMarkerLen));
    EXPECT_EQ(std::strncmp(kCuRefSubstTo, kModelCode, 4), 0);
    EXPECT_EQ(std::strncmp(kCuRefPrefixTo, kModelCode, 4), 0);
    EXPECT_EQ(std::strncmp(kRootCheckExemptCuRef, kModelCode, 4), 0);
}

TEST(ProductTableTest, SlotIndexOutsideTheTableReadsRecordZero) {
    ResetSlotTableForTests();
    InstallProductTable();
    const int32_t models[] = {0, 1, 7, -1, INT32_MAX, INT32_MIN};
    for (int32_t model : models) {
        LaneAt(3).nProductModel = model;
        EXPECT_EQ(&SlotProduct(3), &g_ProductTable[0]) << model;
    }
    EXPECT_EQ(&SlotProduct(-1), &g_ProductTable[0]);
    EXPECT_EQ(&SlotProduct(TheSlots().Size()), &g_ProductTable[0]);
    ResetSlotTableForTests();
}

}  // namespace
}  // namespace pelmo
