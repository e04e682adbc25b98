// The writing half of an Upgrade lane: format of the user-data area, the
// download and the information-block update (the switch to the high-speed
// port between them is core/stages/high_speed_switch.h). Lane thread; each step returns 0 or a
// status code.
#pragma once

#include <cstdint>
#include <string>

#include "core/lane/product_table.h"
#include "core/platform_api/flash_library.h"

namespace pelmo {

struct LaneContext;

// The format record of `lane` for the product and the handle's layout.
// False when this product and layout take no format.
bool BuildFormatArg(const ProductRecord& product, FtlDownloadHandle dl,
                    const ConnectResult& connect, LaneContext& lane, FormatArg* arg);

// The name an image path leaves in the information block: the part after
// its last "/" (or "\"), cut before its first ".".
std::string InfoBlockImageName(const std::string& path);

// Writes the image names of pool entry `entry` and the commercial reference
// into the first kInfoCopyLen bytes of `block`.
void UpdateInfoBlockNames(uint8_t* block, int entry, const LaneContext& lane);

int FormatUserData(LaneContext& lane);
int RunDownload(LaneContext& lane);
int WriteInfoBlock(LaneContext& lane);

}  // namespace pelmo
