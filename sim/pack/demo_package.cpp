#include "sim/pack/demo_package.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/lane/product_constants.h"
#include "sim/pack/package_builder.h"

namespace pelmo::pack {

namespace {

// Printed in table order by DemoScatter and searched by name by BeginOf, so one table supplies
// both the scatter text and the image addresses.
struct ScatterLine {
    const char* name;
    uint64_t begin;
};

// An MT6589 eMMC layout: boot loader and partition tables first, the
// information block inside PRO_INFO (0x1500000, its second block at
// 0x1700000), user data last, all inside a 1 GiB user area.
constexpr ScatterLine kScatter[] = {
    {"PRELOADER", 0x0},       {"MBR", 0x600000},           {"EBR1", 0x680000},
    {"__NODL_PMT", 0x700000}, {"__NODL_NVRAM", 0xB00000},  {"__NODL_SECCFG", 0x1000000},
    {"UBOOT", 0x1020000},     {"BOOTIMG", 0x1080000},      {"PRO_INFO", 0x1500000},
    {"RECOVERY", 0x1800000},  {"SEC_RO", 0x1E00000},       {"__NODL_MISC", 0x2400000},
    {"LOGO", 0x2480000},      {"__NODL_EXPDB", 0x2780000}, {"ANDROID", 0x2E00000},
    {"CUSTPACK", 0x12E00000}, {"CACHE", 0x16E00000},       {"USRDATA", 0x1EE00000},
};

uint64_t BeginOf(const char* region) {
    for (const ScatterLine& l : kScatter) {
        if (std::strcmp(l.name, region) == 0) return l.begin;
    }
    // 0 is also where PRELOADER begins, so a misspelt region name is not reported; names in
    // kImages must match kScatter exactly.
    return 0;
}

// Both references are made from the same recipes. The number put into nameFormat keeps their file
// names apart, which lets both image sets share one input folder.
struct ImageRecipe {
    const char* region;
    const char* nameFormat;  // %d: the reference's number
    uint32_t size;
};

// First letters follow the tool's image letter table. The ANDROID name
// carries the version at positions 2..4, the CUSTPACK name at 4..7.
constexpr ImageRecipe kImages[] = {
    {"PRELOADER", "PL71A00%d.mbn", 128 * 1024},    {"MBR", "MB71A00%d.mbn", 16 * 1024},
    {"EBR1", "EB71A00%d.mbn", 16 * 1024},          {"UBOOT", "UB71A00%d.mbn", 256 * 1024},
    {"BOOTIMG", "BT71A00%d.mbn", 384 * 1024},      {"RECOVERY", "RC71A00%d.mbn", 384 * 1024},
    {"SEC_RO", "XS71A00%d.mbn", 128 * 1024},       {"LOGO", "LG71A00%d.mbn", 192 * 1024},
    {"ANDROID", "YQ00%dA01.mbn", 3 * 1024 * 1024}, {"CUSTPACK", "CU71123%d.mbn", 320 * 1024},
    {"CACHE", "HC71A00%d.mbn", 128 * 1024},        {"USRDATA", "SD71A00%d.mbn", 256 * 1024},
};

// Output is cut at 63 characters, and each format passed in must hold exactly one int conversion.
std::string Format(const char* format, int value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

DemoPackage DescribeDemoPackage(uint64_t setBytes) {
    uint64_t own = 0;
    // The unpadded set comes to 5280 KiB, of which ANDROID is 3072 KiB.
    for (const ImageRecipe& image : kImages) own += image.size;
    // ANDROID may grow only up to the start of CUSTPACK: 0x12E00000 - 0x2E00000 = 0x10000000, or
    // 256 MiB. This cap also keeps the size within the 32-bit nSize.
    const uint64_t room = BeginOf("CUSTPACK") - BeginOf("ANDROID");
    DemoPackage package;
    package.strScatterName = "QX71MT89.sca";
    for (int r = 1; r <= 2; ++r) {
        DemoReference ref;
        ref.strCuRef = Format("QX71EU0%d00001", r);
        ref.strPackageToken = Format("QX71EU0%dV00", r) + std::to_string(r);
        // Must agree with the versions carried in the image names. For r = 1, YQ001A01.mbn holds
        // 001 at positions 2..4 and CU711231.mbn holds 1231 at 4..7, which together give 0011231.
        ref.strAvailableVer = Format("00%d123", r) + std::to_string(r);
        for (const ImageRecipe& image : kImages) {
            uint64_t size = image.size;
            // ANDROID alone absorbs the growth. With setBytes at 16 MiB (16384 KiB) it becomes
            // 3072 + (16384 - 5280) = 14176 KiB, and the whole set is 16384 KiB. A setBytes at or
            // below the unpadded size changes nothing.
            if (std::strcmp(image.region, "ANDROID") == 0 && setBytes > own)
                size = std::min<uint64_t>(room, image.size + (setBytes - own));
            ref.images.push_back({Format(image.nameFormat, r), image.region, BeginOf(image.region),
                                  static_cast<uint32_t>(size)});
        }
        for (int k = 1; k <= 3; ++k) {
            // Eleven digits plus four make a 15-digit number; reference 1 gets the endings 0007,
            // 0014 and 0021.
            ref.imeis.push_back(Format("3540000000%d", r) + Format("%04d", k * 7));
        }
        package.references.push_back(std::move(ref));
    }
    return package;
}

std::string DemoImageContent(const DemoImage& image, uint32_t seed) {
    // The output sequence of std::mt19937 is fixed by the C++ standard, so a seed yields the same
    // bytes with any conforming library.
    std::mt19937 random(seed);
    std::string bytes(image.nSize, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    uint32_t markerAt = 0;
    if (image.strRegion == "UBOOT" || image.strRegion == "BOOTIMG") {
        markerAt = kDemoMarkerOffset;
    } else if (image.strRegion == "ANDROID") {
        markerAt = kDemoAndroidMarkerOffset;
    } else {
        // Images for other regions stay purely pseudo-random and carry no marker.
        return bytes;
    }
    // An image too short to hold the whole marker is returned without it rather than written past
    // its end.
    if (markerAt + kRootingMarkerLen <= bytes.size()) {
        std::memcpy(bytes.data() + markerAt, kRootingMarker, kRootingMarkerLen);
    }
    return bytes;
}

std::string DemoCommercialDb(const DemoPackage& package) {
    std::string db =
        "Pelmo local package: Ostrel Q7\n"
        "Made by pelmo-pack make-demo\n"
        "*************** Start of Field Definition ***************\n"
        "*CuRef;Market;Operator\n"
        "*then nine detail lines and the package line TOKEN;Description\n";
    for (size_t i = 0; i < package.references.size(); ++i) {
        // The first record keeps the plain reference. The second turns QX71EU0200001 into
        // QX71EU0[variant=23]00001, so that both record forms occur in the demo.
        const DemoReference& ref = package.references[i];
        // The second record is a pattern, as operator variants are listed.
        std::string pattern = i == 0 ? ref.strCuRef
                                     : ref.strCuRef.substr(0, 7) +
                                           "[variant=" + ref.strCuRef.substr(7, 1) + "3]" +
                                           ref.strCuRef.substr(8);
        db += pattern + ";EU;Operator " + std::to_string(i + 1) + "\n";
        // Exactly nine entries, as the header text above promises; the package line follows
        // directly after them.
        const char* details[] = {"Market=EU",       "Languages=EN,FR,DE", "Keypad=none",
                                 "Colour=Graphite", "Memory=16GB",        "Charger=EU",
                                 "Manual=EN",       "Headset=yes",        "Battery=2000mAh"};
        for (const char* d : details) db += std::string(d) + "\n";
        db += ref.strPackageToken + ";Ostrel Q7 software package " + std::to_string(i + 1) + "\n";
    }
    db += "*************** Packages ***************\n";
    for (const DemoReference& ref : package.references) {
        db += ref.strPackageToken + "\n";
        // The count covers the scatter line as well as the images: 12 + 1 = 13.
        db += std::to_string(ref.images.size() + 1) + "\n";
        db += package.strScatterName + ";scatter\n";
        for (const DemoImage& image : ref.images)
            db += image.strName + ";" + image.strRegion + "\n";
    }
    db += "*************** End ***************\n";
    return db;
}

std::string DemoScatter() {
    std::string text = "# Ostrel Q7 (MT6589) region layout\n";
    for (const ScatterLine& l : kScatter) {
        char line[96];
        // Names are padded to 16 columns, so the addresses line up as long as no region name is
        // longer.
        std::snprintf(line, sizeof line, "%-16s 0x%llX\n", l.name,
                      static_cast<unsigned long long>(l.begin));
        text += line;
    }
    return text;
}

bool MakeDemoPackage(const std::string& root, const std::string& inputFolder, DemoPackage* made,
                     std::string* error, uint64_t setBytes, const std::string& packageKey) {
    DemoPackage package = DescribeDemoPackage(setBytes);
    // An empty folder stays empty, which makes the paths relative to the working directory instead
    // of the root directory.
    std::string in =
        inputFolder.empty() || inputFolder.back() == '/' ? inputFolder : inputFolder + "/";
    PackageInputs inputs;
    inputs.strPackageKey = packageKey;
    inputs.strCommercialDb = in + "CommercialDB.txt";
    if (!WriteWholeFile(inputs.strCommercialDb, DemoCommercialDb(package), error)) return false;
    inputs.strScatter = in + package.strScatterName;
    if (!WriteWholeFile(inputs.strScatter, DemoScatter(), error)) return false;

    // The seed runs on across references: 1 to 12 for the first, 13 to 24 for the second. Images
    // of the same region therefore differ between them, and reordering kImages changes their
    // content.
    uint32_t seed = 1;
    for (const DemoReference& ref : package.references) {
        std::string list;
        // Each IMEI ends in CR LF, unlike the other text inputs, which use a bare LF.
        for (const std::string& imei : ref.imeis) list += imei + "\r\n";
        std::string listPath = in + ref.strCuRef + ".txt";
        if (!WriteWholeFile(listPath, list, error)) return false;
        inputs.imeiLists.push_back(listPath);
        for (const DemoImage& image : ref.images) {
            std::string path = in + image.strName;
            if (!WriteWholeFile(path, DemoImageContent(image, seed++), error)) return false;
            inputs.images.push_back(path);
        }
    }
    // CommercialDB warnings are not collected here. On failure the plain inputs already written
    // stay in the folder.
    if (!BuildPackage(root, inputs, nullptr, error)) return false;
    // The caller's description is filled only after a successful build; on failure it keeps its
    // old value.
    if (made != nullptr) *made = std::move(package);
    return true;
}

}  // namespace pelmo::pack
