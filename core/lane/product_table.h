// The product model table.
#pragma once

#include <cstdint>

namespace pelmo {

struct ProductRecord {
    const char* strPlatform;
    const char* strDisplayName;
    int32_t nStorageKind;
    int32_t nBitmapId;
    int32_t nCustomerCode;
    const char* strAuthFile;  // begins with "/"; lies in the settings file's folder
    const char* strModelCode;
    int32_t nModelCodeLen;
    int32_t nCuRefLen;
    int32_t nChipCode;
    uint64_t nInfoBlockAddr;
    int32_t bRootCheck;
    int32_t bExtendedInfo;
    int32_t bFatFormatOptional;
    int32_t nReserved;
};

constexpr int kMaxProducts = 1;

// The table; TheSettings().nProductCount records are valid after InstallProductTable.
extern ProductRecord g_ProductTable[kMaxProducts];

// Copies the built-in record into the table and sets TheSettings().nProductCount = 1.
void InstallProductTable();

// The record of slot n (Lane::Product), for the page and the front ends; a
// lane's stages ask their Lane.
const ProductRecord& SlotProduct(int n);

}  // namespace pelmo
