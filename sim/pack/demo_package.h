// The demo package: two commercial references of the Ostrel Q7, each with
// its own image set, one scatter file and an IMEI list per reference.
// Images hold pseudo-random bytes of a fixed seed (the same package on
// every run) and the image marker where the image check looks for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::pack {

struct DemoImage {
    std::string strName;    // file name in bin/data/
    std::string strRegion;  // scatter region it is loaded into
    uint64_t nBegin = 0;    // region begin address
    uint32_t nSize = 0;
};

struct DemoReference {
    std::string strCuRef;
    std::string strPackageToken;
    std::string strAvailableVer;  // what Get Version offers for it
    std::vector<DemoImage> images;
    std::vector<std::string> imeis;  // authorised for this reference
};

struct DemoPackage {
    std::string strScatterName;
    std::vector<DemoReference> references;
};

// Where every region of the demo scatter begins; the offsets of the image
// marker in UBOOT and BOOTIMG, and in ANDROID.
constexpr uint32_t kDemoMarkerOffset = 256;
constexpr uint32_t kDemoAndroidMarkerOffset = 64;

// What MakeDemoPackage builds, without touching the disk.
// `setBytes` above the demo's own size grows each reference's ANDROID image
// so that its image set holds that many bytes (for the benchmarks; the
// ANDROID region has room for 256 MiB).
DemoPackage DescribeDemoPackage(uint64_t setBytes = 0);

// Plain inputs of the demo (CommercialDB text, IMEI lists, images,
// scatter) into `inputFolder`, then the package built from them under
// `root`, its manifest signed with the PEM private key at `packageKey` when
// one is named. False with a reason on any file error.
bool MakeDemoPackage(const std::string& root, const std::string& inputFolder, DemoPackage* made,
                     std::string* error, uint64_t setBytes = 0,
                     const std::string& packageKey = std::string());

// The bytes of one demo image: seeded pseudo-random content with the marker
// placed for the image check.
std::string DemoImageContent(const DemoImage& image, uint32_t seed);

// The demo's CommercialDB text.
std::string DemoCommercialDb(const DemoPackage& package);

// The demo's scatter text.
std::string DemoScatter();

}  // namespace pelmo::pack
