#include "core/lane/product_table.h"

#include "core/lane/product_constants.h"
#include "core/lane/slot_table.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr ProductRecord kBuiltInProduct = {
    kPlatformName,   // strPlatform
    kDisplayName,    // strDisplayName
    kStorageKind,    // nStorageKind
    kBitmapId,       // nBitmapId
    kCustomerCode,   // nCustomerCode
    kAuthFileName,   // strAuthFile
    kModelCode,      // strModelCode
    kModelCodeLen,   // nModelCodeLen
    kCuRefLen,       // nCuRefLen
    kChipCode,       // nChipCode
    kInfoBlockAddr,  // nInfoBlockAddr
    0,               // bRootCheck
    1,               // bExtendedInfo
    0,               // bFatFormatOptional
    0,               // nReserved
};

}  // namespace

ProductRecord g_ProductTable[kMaxProducts] = {};

void InstallProductTable() {
    g_ProductTable[0] = kBuiltInProduct;
    TheSettings().nProductCount = 1;
}

const ProductRecord& Lane::Product() const {
    int32_t index = nProductModel.load();
    if (index < 0 || index >= kMaxProducts) index = 0;
    return g_ProductTable[index];
}

const ProductRecord& SlotProduct(int n) {
    return TheSlots().Holds(n) ? LaneAt(n).Product() : g_ProductTable[0];
}

}  // namespace pelmo
