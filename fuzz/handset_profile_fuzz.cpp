// Feeds arbitrary text to the handset-profile parser. A profile it takes
// keeps every limit it promises, and the blocks built from it stay inside
// their sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/handset/handset_profile.h"

using pelmo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pelmo::sim::HandsetProfile profile;
    std::string error;
    if (!pelmo::sim::ParseProfile(pelmo::fuzz::Text(data, size), "/profiles", profile, error)) {
        Check(!error.empty());
        return 0;
    }
    Check(profile.imei.empty() || profile.imei.size() == 15);
    Check(profile.comNumber <= 255 && !profile.slaPublicKeyPath.empty());
    Check(profile.emmc.userSize >= 1 && profile.emmc.userSize <= (1ull << 40));
    Check(profile.infoBlock.address <= profile.emmc.userSize);
    Check(!profile.identityBlock || profile.identityBlock->size() == 16);
    Check(!profile.identityPositions.empty());
    Check(pelmo::sim::BuildInfoBlock(profile).size() == 4096);
    Check(pelmo::sim::PackImei(profile.imei).size() == 16);
    Check(profile.usbSerial.size() <= 63 &&
          (!profile.usbLocation || profile.usbLocation->size() <= 63));
    pelmo::sim::ChipIdOf(profile);
    return 0;
}
