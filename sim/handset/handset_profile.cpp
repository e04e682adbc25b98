#include "sim/handset/handset_profile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "link/digest.h"

namespace pelmo::sim {
namespace {

using nlohmann::json;

constexpr size_t kInfoBlockSize = 4096;

struct Parser {
    std::string& error;

    bool Fail(const std::string& field, const std::string& what) {
        error = "profile field \"" + field + "\": " + what;
        return false;
    }

    // Numbers may be written as JSON numbers or as "0x..." / decimal text.
    bool U64(const json& j, const std::string& field, uint64_t& out) {
        // The unsigned test must come first: is_number_integer is also true for unsigned values,
        // and one above INT64_MAX read as int64_t would look negative.
        if (j.is_number_unsigned()) {
            out = j.get<uint64_t>();
            return true;
        }
        if (j.is_number_integer()) {
            if (j.get<int64_t>() < 0) return Fail(field, "must not be negative");
            out = static_cast<uint64_t>(j.get<int64_t>());
            return true;
        }
        if (j.is_string()) {
            const std::string s = j.get<std::string>();
            if (s.empty()) return Fail(field, "empty number");
            size_t used = 0;
            try {
                // Base 0 picks the base from the prefix: "0x10" and "16" both give 16, while "010"
                // is octal and gives 8. stoull throws when there are no digits or the value does
                // not fit.
                out = std::stoull(s, &used, 0);
            } catch (...) {
                return Fail(field, "not a number: " + s);
            }
            // stoull stops quietly at the first foreign character and wraps negative input instead
            // of failing. So "12ab", where 2 of 4 characters are used, and "-1" are refused here.
            if (used != s.size() || s[0] == '-') return Fail(field, "not a number: " + s);
            return true;
        }
        return Fail(field, "must be a number");
    }

    template <class T>
    bool Uint(const json& j, const std::string& field, T& out) {
        uint64_t v = 0;
        if (!U64(j, field, v)) return false;
        if (v > std::numeric_limits<T>::max()) return Fail(field, "too large");
        out = static_cast<T>(v);
        return true;
    }

    bool Str(const json& j, const std::string& field, std::string& out, size_t maxLength) {
        if (!j.is_string()) return Fail(field, "must be a string");
        out = j.get<std::string>();
        if (out.size() > maxLength)
            return Fail(field, "longer than " + std::to_string(maxLength) + " characters");
        return true;
    }

    bool Bool(const json& j, const std::string& field, bool& out) {
        if (!j.is_boolean()) return Fail(field, "must be true or false");
        out = j.get<bool>();
        return true;
    }

    // Spaces and colons are dropped before the digits are paired, so "01:A0 ff" gives the bytes
    // 01, A0 and FF. An empty string succeeds with no bytes; callers apply their own length rule
    // afterwards.
    bool Hex(const json& j, const std::string& field, std::vector<uint8_t>& out) {
        if (!j.is_string()) return Fail(field, "must be a hex string");
        std::string s;
        for (char c : j.get<std::string>())
            if (c != ' ' && c != ':') s += c;
        if (s.size() % 2 != 0) return Fail(field, "odd number of hex digits");
        out.clear();
        for (size_t i = 0; i < s.size(); i += 2) {
            auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int hi = nibble(s[i]), lo = nibble(s[i + 1]);
            if (hi < 0 || lo < 0) return Fail(field, "not a hex digit");
            // The first digit of a pair is the high half: "A0" gives 10 << 4 | 0 = 160.
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        return true;
    }
};

// Relative paths are taken from the base folder: "keys/pub.pem" with base "/srv" becomes
// "/srv/keys/pub.pem". Absolute and empty paths come back unchanged.
std::string Resolve(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base + "/" + path;
}

// One key of a profile object: its name and how its value is read into the
// object's part of the profile. `field` is the key's full name for errors.
template <class T>
struct Key {
    const char* name;
    std::function<bool(Parser& p, const json& value, const std::string& field, T& out)> read;
};

template <class T, class M>
Key<T> NumberKey(const char* name, M T::*member) {
    return {name, [member](Parser& p, const json& v, const std::string& field, T& out) {
                return p.Uint(v, field, out.*member);
            }};
}

template <class T>
Key<T> TextKey(const char* name, std::string T::*member, size_t maxLength) {
    return {name, [member, maxLength](Parser& p, const json& v, const std::string& field, T& out) {
                return p.Str(v, field, out.*member, maxLength);
            }};
}

template <class T>
Key<T> FlagKey(const char* name, bool T::*member) {
    return {name, [member](Parser& p, const json& v, const std::string& field, T& out) {
                return p.Bool(v, field, out.*member);
            }};
}

template <class T>
Key<T> AddressKey(const char* name, std::optional<uint64_t> T::*member) {
    return {name, [member](Parser& p, const json& v, const std::string& field, T& out) {
                uint64_t a = 0;
                if (!p.U64(v, field, a)) return false;
                out.*member = a;
                return true;
            }};
}

// Reads the keys of `obj` that `keys` names, in the table's order, after
// refusing any key it does not name. `prefix` leads every field's name.
template <class T>
bool ReadKeys(Parser& p, const json& obj, const std::string& prefix,
              const std::vector<Key<T>>& keys, T& out) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const bool known = std::any_of(keys.begin(), keys.end(),
                                       [&](const Key<T>& k) { return it.key() == k.name; });
        if (!known) {
            p.error = "unknown profile field \"" + prefix + it.key() + "\"";
            return false;
        }
    }
    for (const Key<T>& k : keys) {
        auto it = obj.find(k.name);
        if (it != obj.end() && !k.read(p, *it, prefix + k.name, out)) return false;
    }
    return true;
}

// An object-valued key whose own keys are `keys`.
template <class T, class M>
Key<T> SectionKey(const char* name, M T::*member, const std::vector<Key<M>>& keys) {
    return {name, [member, &keys](Parser& p, const json& v, const std::string& field, T& out) {
                if (!v.is_object()) return p.Fail(field, "must be an object");
                return ReadKeys(p, v, field + ".", keys, out.*member);
            }};
}

bool ReadRawBytes(Parser& p, const json& v, const std::string& field, InfoBlockProfile& ib) {
    if (!v.is_array()) return p.Fail(field, "must be an array");
    for (const json& item : v) {
        RawBytes raw;
        uint64_t offset = 0;
        if (!item.is_object() || !item.contains("offset") || !item.contains("hex"))
            return p.Fail(field, "items need \"offset\" and \"hex\"");
        if (!p.U64(item["offset"], field + ".offset", offset) ||
            !p.Hex(item["hex"], field + ".hex", raw.bytes))
            return false;
        if (raw.bytes.empty()) return p.Fail(field, "\"hex\" holds no byte");
        if (offset > kInfoBlockSize || raw.bytes.size() > kInfoBlockSize - offset)
            return p.Fail(field, "bytes outside the 4096-byte block");
        raw.offset = static_cast<uint32_t>(offset);
        ib.raw.push_back(std::move(raw));
    }
    return true;
}

const std::vector<Key<InfoBlockProfile>> kInfoBlockKeys = {
    NumberKey("address", &InfoBlockProfile::address),
    TextKey("ptm", &InfoBlockProfile::ptm, 4),
    TextKey("date_letters", &InfoBlockProfile::dateLetters, 3),
    TextKey("android_name", &InfoBlockProfile::androidName, 20),
    TextKey("custpack_name", &InfoBlockProfile::custpackName, 20),
    TextKey("sec_ro_name", &InfoBlockProfile::secRoName, 20),
    TextKey("logo_name", &InfoBlockProfile::logoName, 20),
    TextKey("second_block_text", &InfoBlockProfile::secondBlockText, 512),
    {"spare_identity",
     [](Parser& p, const json& v, const std::string& field, InfoBlockProfile& ib) {
         if (!p.Hex(v, field, ib.spareIdentity)) return false;
         return ib.spareIdentity.size() == 8 || p.Fail(field, "must be 8 bytes");
     }},
    {"raw", ReadRawBytes},
};

const std::vector<Key<EmmcLayout>> kEmmcKeys = {
    {"boot1", [](Parser& p, const json& v, const std::string& field,
                 EmmcLayout& e) { return p.Uint(v, field, e.partSize[0]); }},
    {"boot2", [](Parser& p, const json& v, const std::string& field,
                 EmmcLayout& e) { return p.Uint(v, field, e.partSize[1]); }},
    {"rpmb", [](Parser& p, const json& v, const std::string& field,
                EmmcLayout& e) { return p.Uint(v, field, e.partSize[2]); }},
    {"gp",
     [](Parser& p, const json& v, const std::string& field, EmmcLayout& e) {
         if (!v.is_array() || v.size() != 4) return p.Fail(field, "must be an array of 4 sizes");
         for (size_t i = 0; i < 4; ++i)
             if (!p.Uint(v[i], field, e.partSize[3 + i])) return false;
         return true;
     }},
    NumberKey("user", &EmmcLayout::userSize),
};

const std::vector<Key<FaultProfile>> kFaultKeys = {
    NumberKey("refuse_connects", &FaultProfile::refuseConnects),
    NumberKey("unplug_after_bytes", &FaultProfile::unplugAfterBytes),
    NumberKey("flip_byte_at", &FaultProfile::flipByteAt),
    {"flip_direction",
     [](Parser& p, const json& v, const std::string& field, FaultProfile& f) {
         std::string direction;
         if (!p.Str(v, field, direction, 16)) return false;
         if (direction != "from_host" && direction != "to_host")
             return p.Fail(field, "must be \"from_host\" or \"to_host\"");
         f.flipIncoming = direction == "from_host";
         return true;
     }},
    NumberKey("corrupt_from_host_after", &FaultProfile::corruptFromHostAfter),
    FlagKey("no_high_speed", &FaultProfile::noHighSpeed),
    TextKey("fail_write_region", &FaultProfile::failWriteRegion, 63),
    AddressKey("fail_write_address", &FaultProfile::failWriteAddress),
    AddressKey("stuck_byte_address", &FaultProfile::stuckByteAddress),
    NumberKey("response_delay_ms", &FaultProfile::responseDelayMs),
};

const std::vector<Key<HandsetProfile>> kProfileKeys = {
    TextKey("name", &HandsetProfile::name, 64),
    TextKey("commercial_reference", &HandsetProfile::commercialReference, 22),
    TextKey("imei", &HandsetProfile::imei, 15),
    FlagKey("emergency", &HandsetProfile::emergency),
    NumberKey("com_number", &HandsetProfile::comNumber),
    TextKey("chip_name", &HandsetProfile::chipName, 31),
    NumberKey("brom_version", &HandsetProfile::bromVersion),
    NumberKey("hardware_code", &HandsetProfile::hardwareCode),
    NumberKey("hardware_version", &HandsetProfile::hardwareVersion),
    TextKey("sla_public_key", &HandsetProfile::slaPublicKeyPath, 4096),
    NumberKey("battery_mv", &HandsetProfile::batteryMillivolts),
    NumberKey("link_rate", &HandsetProfile::linkRate),
    NumberKey("reenumerate_delay_ms", &HandsetProfile::reenumerateDelayMs),
    TextKey("backing_file", &HandsetProfile::backingFile, 4096),
    TextKey("usb_serial", &HandsetProfile::usbSerial, 63),
    {"usb_location",
     [](Parser& p, const json& v, const std::string& field, HandsetProfile& r) {
         std::string location;
         if (!p.Str(v, field, location, 63)) return false;
         r.usbLocation = location;
         return true;
     }},
    {"usb_location_high_speed",
     [](Parser& p, const json& v, const std::string& field, HandsetProfile& r) {
         std::string location;
         if (!p.Str(v, field, location, 63)) return false;
         r.usbLocationHighSpeed = location;
         return true;
     }},
    {"chip_id",
     [](Parser& p, const json& v, const std::string& field, HandsetProfile& r) {
         std::vector<uint8_t> bytes;
         if (!p.Hex(v, field, bytes)) return false;
         if (bytes.size() != 16) return p.Fail(field, "must be 16 bytes");
         std::array<uint8_t, 16> id{};
         std::copy(bytes.begin(), bytes.end(), id.begin());
         r.chipId = id;
         return true;
     }},
    SectionKey("info_block", &HandsetProfile::infoBlock, kInfoBlockKeys),
    {"identity_block",
     [](Parser& p, const json& v, const std::string& field, HandsetProfile& r) {
         std::vector<uint8_t> bytes;
         if (!p.Hex(v, field, bytes)) return false;
         if (bytes.size() != 16) return p.Fail(field, "must be 16 bytes");
         r.identityBlock = std::move(bytes);
         return true;
     }},
    {"identity_positions",
     [](Parser& p, const json& v, const std::string& field, HandsetProfile& r) {
         if (!v.is_array() || v.empty()) return p.Fail(field, "must be a non-empty array");
         r.identityPositions.clear();
         for (const json& item : v) {
             uint32_t position = 0;
             if (!p.Uint(item, field, position)) return false;
             r.identityPositions.push_back(position);
         }
         return true;
     }},
    SectionKey("emmc", &HandsetProfile::emmc, kEmmcKeys),
    SectionKey("faults", &HandsetProfile::faults, kFaultKeys),
};

// What no single key shows: ranges, characters and the fields that depend
// on each other. Resolves the paths.
bool CheckProfile(Parser& p, const std::string& baseFolder, HandsetProfile& r) {
    if (r.comNumber > 255) return p.Fail("com_number", "must be 1..255");
    auto plain = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                   c == '_' || c == ':';
        });
    };
    if (r.usbLocation && !plain(*r.usbLocation))
        return p.Fail("usb_location", "letters, digits and . - _ : only");
    if (r.usbLocationHighSpeed && !plain(*r.usbLocationHighSpeed))
        return p.Fail("usb_location_high_speed", "letters, digits and . - _ : only");
    if (!plain(r.usbSerial)) return p.Fail("usb_serial", "letters, digits and . - _ : only");
    if (!r.imei.empty() &&
        (r.imei.size() != 15 ||
         !std::all_of(r.imei.begin(), r.imei.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return p.Fail("imei", "must have 15 digits");
    if (r.slaPublicKeyPath.empty()) return p.Fail("sla_public_key", "missing");
    r.slaPublicKeyPath = Resolve(r.slaPublicKeyPath, baseFolder);
    r.backingFile = Resolve(r.backingFile, baseFolder);
    if (r.reenumerateDelayMs > 60000) return p.Fail("reenumerate_delay_ms", "at most 60000");
    if (r.emmc.userSize == 0 || r.emmc.userSize > (1ull << 40))
        return p.Fail("emmc.user", "must be 1 byte .. 1 TiB");
    if (r.infoBlock.address > r.emmc.userSize ||
        r.emmc.userSize - r.infoBlock.address < 0x200000 + 512)
        return p.Fail("info_block.address", "block and second block must lie in the user area");
    if (r.faults.responseDelayMs > 60000)
        return p.Fail("faults.response_delay_ms", "at most 60000");
    return true;
}

// Pads short text with zeros: "AB" in a width of 4 is stored as 41 42 00 00. Text that fills the
// width has no terminator, and longer text is cut. The caller must keep offset + width inside the
// block.
void PutText(std::vector<uint8_t>& block, size_t offset, size_t width, const std::string& text) {
    if (text.empty()) return;  // stays 0xFF: the field is empty
    std::memset(block.data() + offset, 0, width);
    std::memcpy(block.data() + offset, text.data(), std::min(text.size(), width));
}

}  // namespace

bool ParseProfile(const std::string& jsonText, const std::string& baseFolder, HandsetProfile& out,
                  std::string& error) {
    json j;
    try {
        j = json::parse(jsonText);
    } catch (const json::exception& e) {
        error = std::string("profile is not valid JSON: ") + e.what();
        return false;
    }
    if (!j.is_object()) {
        error = "profile must be a JSON object";
        return false;
    }
    Parser p{error};
    HandsetProfile r;
    if (!ReadKeys(p, j, "", kProfileKeys, r) || !CheckProfile(p, baseFolder, r)) return false;
    out = std::move(r);
    return true;
}

bool LoadProfile(const std::string& path, HandsetProfile& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read profile " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string base;
    // "sets/a.json" gives the base "sets". A bare "a.json" has no slash, so "." is passed and its
    // relative paths start from the current folder.
    if (size_t slash = path.rfind('/'); slash != std::string::npos) base = path.substr(0, slash);
    if (!ParseProfile(text.str(), base.empty() ? "." : base, out, error)) return false;
    // A nameless profile takes its file name, extension included: "sets/a.json" becomes "a.json".
    // The name also matters to ChipIdOf, which may derive the chip id from it.
    if (out.name.empty()) {
        out.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    }
    return true;
}

std::vector<uint8_t> PackImei(const std::string& imei) {
    // Starting from 0xFF leaves bytes 8 to 15 filled, and makes the whole block 0xFF when the text
    // does not have 15 characters.
    std::vector<uint8_t> block(16, 0xFF);
    if (imei.size() != 15) return block;
    // Two digits go into each byte, the earlier one in the low half; the 15th is paired with 0xF.
    // "123456789012345" becomes 21 43 65 87 09 21 43 F5. The characters must be digits, as
    // ParseProfile ensures.
    for (size_t i = 0; i < 8; ++i) {
        uint8_t lo = static_cast<uint8_t>(imei[2 * i] - '0');
        uint8_t hi = 2 * i + 1 < 15 ? static_cast<uint8_t>(imei[2 * i + 1] - '0') : 0x0F;
        block[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return block;
}

std::array<uint8_t, 16> ChipIdOf(const HandsetProfile& profile) {
    if (profile.chipId) return *profile.chipId;
    const std::string seed = "pelmo-chip-id:" + profile.name;
    link::Digest d = link::DigestOf({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
    std::array<uint8_t, 16> id{};
    std::copy(d.sha256.begin(), d.sha256.begin() + 16, id.begin());
    return id;
}

std::vector<uint8_t> BuildInfoBlock(const HandsetProfile& profile) {
    // Every byte starts as 0xFF, the mark of an empty field, and only fields that have a value
    // overwrite it.
    std::vector<uint8_t> block(kInfoBlockSize, 0xFF);
    const InfoBlockProfile& ib = profile.infoBlock;
    PutText(block, 0x27, 4, ib.ptm);
    // Date letters are copied without padding, so with fewer than three the remaining places keep
    // 0xFF.
    for (size_t i = 0; i < ib.dateLetters.size(); ++i)
        block[0xA3 + i] = static_cast<uint8_t>(ib.dateLetters[i]);
    // The width is 0xBD - 0xA6 = 23 and the parser allows 22 characters, so a zero byte follows
    // even the longest reference. The 20-byte names after it sit back to back and may fill their
    // fields with no terminator.
    PutText(block, 0xA6, 0xBD - 0xA6, profile.commercialReference);
    PutText(block, 0xBD, 20, ib.androidName);
    PutText(block, 0xD1, 20, ib.custpackName);
    PutText(block, 0xE5, 20, ib.secRoName);
    PutText(block, 0xF9, 20, ib.logoName);
    if (ib.spareIdentity.size() == 8) std::memcpy(block.data() + 0x141, ib.spareIdentity.data(), 8);
    // Raw bytes go in last, so they can override any field written above. Where two items overlap,
    // the later one in the profile wins.
    for (const RawBytes& raw : ib.raw)
        std::memcpy(block.data() + raw.offset, raw.bytes.data(), raw.bytes.size());
    return block;
}

}  // namespace pelmo::sim
