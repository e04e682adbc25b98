// What one virtual handset is: identity, flash layout, link behaviour and
// the faults it injects. Read from a JSON file (docs/handset-profile.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::sim {

struct RawBytes {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct InfoBlockProfile {
    uint64_t address = 0x2000000;        // user-area byte offset of the 4096-byte block
    std::string ptm;                     // 0x27, 4 bytes
    std::string dateLetters;             // 0xA3..0xA5: day, month, year letters
    std::string androidName;             // 0xBD, 20 bytes
    std::string custpackName;            // 0xD1
    std::string secRoName;               // 0xE5
    std::string logoName;                // 0xF9
    std::vector<uint8_t> spareIdentity;  // 0x141, 8 bytes; empty = field empty
    std::vector<RawBytes> raw;           // applied last
    std::string secondBlockText;         // at address + 2 MiB (rooting marker)
};

struct FaultProfile {
    uint32_t refuseConnects = 0;               // first k boot-ROM starts refused
    uint64_t unplugAfterBytes = 0;             // 0 = never; counts both directions
    uint64_t flipByteAt = 0;                   // 0 = never; 1-based index in the stream
    bool flipIncoming = true;                  // host-to-handset stream (else outgoing)
    uint64_t corruptFromHostAfter = 0;         // 0 = never; then every read chunk has a flip
    bool noHighSpeed = false;                  // the high-speed port never comes up
    std::string failWriteRegion;               // a download of this region fails
    std::optional<uint64_t> failWriteAddress;  // any write covering it fails
    std::optional<uint64_t>
        stuckByteAddress;          // this flash byte keeps the inverse of what is written
    uint32_t responseDelayMs = 0;  // before every reply
};

struct EmmcLayout {
    // boot1, boot2, rpmb, gp1..gp4 (bytes)
    std::array<uint32_t, 7> partSize{4u << 20, 4u << 20, 4u << 20, 0, 0, 0, 0};
    uint64_t userSize = 1ull << 30;
};

struct HandsetProfile {
    std::string name;                 // for the list; defaults to the file name
    std::string commercialReference;  // 0xA6 of the information block
    std::string imei;                 // 15 digits
    bool emergency = false;           // arrives as PID_0003
    uint16_t comNumber = 0;           // 0 = allocate
    // USB location of the handset's entries, the same on every port it
    // comes up on. Absent: one of its own ("sim-<pid>.<k>"); empty: none,
    // as a source that knows no locations.
    std::optional<std::string> usbLocation;
    // Where its high-speed port comes up instead, as on the USB 3 side of a
    // hub; absent: at usbLocation.
    std::optional<std::string> usbLocationHighSpeed;
    std::string usbSerial;  // empty = none
    // What the boot ROM and the DA report as the chip id; absent: derived
    // from the name (ChipIdOf).
    std::optional<std::array<uint8_t, 16>> chipId;
    std::string chipName = "MT6589";
    uint32_t bromVersion = 5;
    uint32_t hardwareCode = 0x6589;
    uint32_t hardwareVersion = 0xCA00;
    std::string slaPublicKeyPath;  // PEM, Ed25519; resolved against the profile's folder
    InfoBlockProfile infoBlock;
    std::optional<std::vector<uint8_t>> identityBlock;  // 16 bytes; default from the IMEI
    std::vector<uint32_t> identityPositions{0xFFFF0200, 0xFFFF0158};
    uint32_t batteryMillivolts = 3900;
    EmmcLayout emmc;
    uint64_t linkRate = 0;  // bytes per second, 0 = unlimited
    uint32_t reenumerateDelayMs = 300;
    std::string backingFile;  // kept after the handset ends; empty = temporary
    FaultProfile faults;
};

// Parses a profile. `baseFolder` resolves relative paths. False with a
// message naming the field on any error; `out` is then unspecified.
bool ParseProfile(const std::string& jsonText, const std::string& baseFolder, HandsetProfile& out,
                  std::string& error);
bool LoadProfile(const std::string& path, HandsetProfile& out, std::string& error);

// The 16-byte identity block packed from a 15-digit IMEI: two digits per
// byte, low nibble first; the last nibble is 0xF; bytes 8..15 are 0xFF.
std::vector<uint8_t> PackImei(const std::string& imei);

// The profile's chip id, or the first 16 bytes of the SHA-256 of
// "pelmo-chip-id:" and the handset's name.
std::array<uint8_t, 16> ChipIdOf(const HandsetProfile& profile);

// The 4096-byte information block the profile describes (0xFF where empty).
std::vector<uint8_t> BuildInfoBlock(const HandsetProfile& profile);

}  // namespace pelmo::sim
