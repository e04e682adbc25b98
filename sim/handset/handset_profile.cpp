#include "sim/handset/handset_profile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "link/host_channel.h"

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
                out = std::stoull(s, &used, 0);
            } catch (...) {
                return Fail(field, "not a number: " + s);
            }
            if (used != s.size() || s[0] == '-') return Fail(field, "not a number: " + s);
            return true;
        }
        return Fail(field, "must be a number");
    }

    template <class T>
    bool Uint(const json& obj, const char* key, const std::string& field, T& out) {
        if (!obj.contains(key)) return true;
        uint64_t v = 0;
        if (!U64(obj[key], field, v)) return false;
        if (v > std::numeric_limits<T>::max()) return Fail(field, "too large");
        out = static_cast<T>(v);
        return true;
    }

    bool Str(const json& obj, const char* key, const std::string& field, std::string& out,
             size_t maxLength) {
        if (!obj.contains(key)) return true;
        if (!obj[key].is_string()) return Fail(field, "must be a string");
        out = obj[key].get<std::string>();
        if (out.size() > maxLength)
            return Fail(field, "longer than " + std::to_string(maxLength) + " characters");
        return true;
    }

    bool Bool(const json& obj, const char* key, const std::string& field, bool& out) {
        if (!obj.contains(key)) return true;
        if (!obj[key].is_boolean()) return Fail(field, "must be true or false");
        out = obj[key].get<bool>();
        return true;
    }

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
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        return true;
    }
};

bool CheckKeys(const json& obj, std::initializer_list<const char*> known, const std::string& where,
               std::string& error) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool found = false;
        for (const char* k : known) found = found || it.key() == k;
        if (!found) {
            error = "unknown profile field \"" + where + it.key() + "\"";
            return false;
        }
    }
    return true;
}

std::string Resolve(const std::string& path, const std::string& base) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base + "/" + path;
}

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
    if (!CheckKeys(j,
                   {"name", "commercial_reference", "imei", "emergency", "com_number",
                    "usb_location", "usb_location_high_speed", "usb_serial", "chip_id",
                    "chip_name",
                    "brom_version", "hardware_code", "hardware_version", "sla_public_key",
                    "info_block", "identity_block", "identity_positions", "battery_mv", "emmc",
                    "link_rate", "reenumerate_delay_ms", "backing_file", "faults"},
                   "", error))
        return false;

    Parser p{error};
    HandsetProfile r;
    if (!p.Str(j, "name", "name", r.name, 64) ||
        !p.Str(j, "commercial_reference", "commercial_reference", r.commercialReference, 22) ||
        !p.Str(j, "imei", "imei", r.imei, 15) ||
        !p.Bool(j, "emergency", "emergency", r.emergency) ||
        !p.Uint(j, "com_number", "com_number", r.comNumber) ||
        !p.Str(j, "chip_name", "chip_name", r.chipName, 31) ||
        !p.Uint(j, "brom_version", "brom_version", r.bromVersion) ||
        !p.Uint(j, "hardware_code", "hardware_code", r.hardwareCode) ||
        !p.Uint(j, "hardware_version", "hardware_version", r.hardwareVersion) ||
        !p.Str(j, "sla_public_key", "sla_public_key", r.slaPublicKeyPath, 4096) ||
        !p.Uint(j, "battery_mv", "battery_mv", r.batteryMillivolts) ||
        !p.Uint(j, "link_rate", "link_rate", r.linkRate) ||
        !p.Uint(j, "reenumerate_delay_ms", "reenumerate_delay_ms", r.reenumerateDelayMs) ||
        !p.Str(j, "backing_file", "backing_file", r.backingFile, 4096) ||
        !p.Str(j, "usb_serial", "usb_serial", r.usbSerial, 63))
        return false;
    if (r.comNumber > 255) return p.Fail("com_number", "must be 1..255");
    if (j.contains("usb_location")) {
        std::string location;
        if (!p.Str(j, "usb_location", "usb_location", location, 63)) return false;
        r.usbLocation = location;
    }
    auto plain = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                   c == '_' || c == ':';
        });
    };
    if (r.usbLocation && !plain(*r.usbLocation))
        return p.Fail("usb_location", "letters, digits and . - _ : only");
    if (j.contains("usb_location_high_speed")) {
        std::string location;
        if (!p.Str(j, "usb_location_high_speed", "usb_location_high_speed", location, 63))
            return false;
        if (!plain(location))
            return p.Fail("usb_location_high_speed", "letters, digits and . - _ : only");
        r.usbLocationHighSpeed = location;
    }
    if (!plain(r.usbSerial)) return p.Fail("usb_serial", "letters, digits and . - _ : only");
    if (j.contains("chip_id")) {
        std::vector<uint8_t> bytes;
        if (!p.Hex(j["chip_id"], "chip_id", bytes)) return false;
        if (bytes.size() != 16) return p.Fail("chip_id", "must be 16 bytes");
        std::array<uint8_t, 16> id{};
        std::copy(bytes.begin(), bytes.end(), id.begin());
        r.chipId = id;
    }
    if (!r.imei.empty()) {
        if (r.imei.size() != 15) return p.Fail("imei", "must have 15 digits");
        for (char c : r.imei)
            if (c < '0' || c > '9') return p.Fail("imei", "must have 15 digits");
    }
    if (r.slaPublicKeyPath.empty()) return p.Fail("sla_public_key", "missing");
    r.slaPublicKeyPath = Resolve(r.slaPublicKeyPath, baseFolder);
    r.backingFile = Resolve(r.backingFile, baseFolder);
    if (r.reenumerateDelayMs > 60000) return p.Fail("reenumerate_delay_ms", "at most 60000");

    if (j.contains("info_block")) {
        const json& b = j["info_block"];
        if (!b.is_object()) return p.Fail("info_block", "must be an object");
        if (!CheckKeys(b,
                       {"address", "ptm", "date_letters", "android_name", "custpack_name",
                        "sec_ro_name", "logo_name", "spare_identity", "raw", "second_block_text"},
                       "info_block.", error))
            return false;
        InfoBlockProfile& ib = r.infoBlock;
        if (!p.Uint(b, "address", "info_block.address", ib.address) ||
            !p.Str(b, "ptm", "info_block.ptm", ib.ptm, 4) ||
            !p.Str(b, "date_letters", "info_block.date_letters", ib.dateLetters, 3) ||
            !p.Str(b, "android_name", "info_block.android_name", ib.androidName, 20) ||
            !p.Str(b, "custpack_name", "info_block.custpack_name", ib.custpackName, 20) ||
            !p.Str(b, "sec_ro_name", "info_block.sec_ro_name", ib.secRoName, 20) ||
            !p.Str(b, "logo_name", "info_block.logo_name", ib.logoName, 20) ||
            !p.Str(b, "second_block_text", "info_block.second_block_text", ib.secondBlockText, 512))
            return false;
        if (b.contains("spare_identity")) {
            if (!p.Hex(b["spare_identity"], "info_block.spare_identity", ib.spareIdentity))
                return false;
            if (ib.spareIdentity.size() != 8)
                return p.Fail("info_block.spare_identity", "must be 8 bytes");
        }
        if (b.contains("raw")) {
            if (!b["raw"].is_array()) return p.Fail("info_block.raw", "must be an array");
            for (const json& item : b["raw"]) {
                RawBytes raw;
                uint64_t offset = 0;
                if (!item.is_object() || !item.contains("offset") || !item.contains("hex"))
                    return p.Fail("info_block.raw", "items need \"offset\" and \"hex\"");
                if (!p.U64(item["offset"], "info_block.raw.offset", offset) ||
                    !p.Hex(item["hex"], "info_block.raw.hex", raw.bytes))
                    return false;
                if (raw.bytes.empty()) return p.Fail("info_block.raw", "\"hex\" holds no byte");
                if (offset > kInfoBlockSize || raw.bytes.size() > kInfoBlockSize - offset)
                    return p.Fail("info_block.raw", "bytes outside the 4096-byte block");
                raw.offset = static_cast<uint32_t>(offset);
                ib.raw.push_back(std::move(raw));
            }
        }
    }

    if (j.contains("identity_block")) {
        std::vector<uint8_t> bytes;
        if (!p.Hex(j["identity_block"], "identity_block", bytes)) return false;
        if (bytes.size() != 16) return p.Fail("identity_block", "must be 16 bytes");
        r.identityBlock = std::move(bytes);
    }
    if (j.contains("identity_positions")) {
        if (!j["identity_positions"].is_array() || j["identity_positions"].empty())
            return p.Fail("identity_positions", "must be a non-empty array");
        r.identityPositions.clear();
        for (const json& v : j["identity_positions"]) {
            uint64_t pos = 0;
            if (!p.U64(v, "identity_positions", pos)) return false;
            if (pos > UINT32_MAX) return p.Fail("identity_positions", "too large");
            r.identityPositions.push_back(static_cast<uint32_t>(pos));
        }
    }

    if (j.contains("emmc")) {
        const json& e = j["emmc"];
        if (!e.is_object()) return p.Fail("emmc", "must be an object");
        if (!CheckKeys(e, {"boot1", "boot2", "rpmb", "gp", "user"}, "emmc.", error)) return false;
        if (!p.Uint(e, "boot1", "emmc.boot1", r.emmc.partSize[0]) ||
            !p.Uint(e, "boot2", "emmc.boot2", r.emmc.partSize[1]) ||
            !p.Uint(e, "rpmb", "emmc.rpmb", r.emmc.partSize[2]) ||
            !p.Uint(e, "user", "emmc.user", r.emmc.userSize))
            return false;
        if (e.contains("gp")) {
            if (!e["gp"].is_array() || e["gp"].size() != 4)
                return p.Fail("emmc.gp", "must be an array of 4 sizes");
            for (size_t i = 0; i < 4; ++i) {
                uint64_t v = 0;
                if (!p.U64(e["gp"][i], "emmc.gp", v)) return false;
                if (v > UINT32_MAX) return p.Fail("emmc.gp", "too large");
                r.emmc.partSize[3 + i] = static_cast<uint32_t>(v);
            }
        }
    }
    if (r.emmc.userSize == 0 || r.emmc.userSize > (1ull << 40))
        return p.Fail("emmc.user", "must be 1 byte .. 1 TiB");
    if (r.infoBlock.address > r.emmc.userSize ||
        r.emmc.userSize - r.infoBlock.address < 0x200000 + 512)
        return p.Fail("info_block.address", "block and second block must lie in the user area");

    if (j.contains("faults")) {
        const json& f = j["faults"];
        if (!f.is_object()) return p.Fail("faults", "must be an object");
        if (!CheckKeys(f,
                       {"refuse_connects", "unplug_after_bytes", "flip_byte_at", "flip_direction",
                        "corrupt_from_host_after", "no_high_speed", "fail_write_region",
                        "fail_write_address", "response_delay_ms"},
                       "faults.", error))
            return false;
        FaultProfile& fp = r.faults;
        std::string direction = "from_host";
        if (!p.Uint(f, "refuse_connects", "faults.refuse_connects", fp.refuseConnects) ||
            !p.Uint(f, "unplug_after_bytes", "faults.unplug_after_bytes", fp.unplugAfterBytes) ||
            !p.Uint(f, "flip_byte_at", "faults.flip_byte_at", fp.flipByteAt) ||
            !p.Str(f, "flip_direction", "faults.flip_direction", direction, 16) ||
            !p.Uint(f, "corrupt_from_host_after", "faults.corrupt_from_host_after",
                    fp.corruptFromHostAfter) ||
            !p.Bool(f, "no_high_speed", "faults.no_high_speed", fp.noHighSpeed) ||
            !p.Str(f, "fail_write_region", "faults.fail_write_region", fp.failWriteRegion, 63) ||
            !p.Uint(f, "response_delay_ms", "faults.response_delay_ms", fp.responseDelayMs))
            return false;
        if (direction != "from_host" && direction != "to_host")
            return p.Fail("faults.flip_direction", "must be \"from_host\" or \"to_host\"");
        fp.flipIncoming = direction == "from_host";
        if (f.contains("fail_write_address")) {
            uint64_t a = 0;
            if (!p.U64(f["fail_write_address"], "faults.fail_write_address", a)) return false;
            fp.failWriteAddress = a;
        }
        if (f.contains("stuck_byte_address")) {
            uint64_t a = 0;
            if (!p.U64(f["stuck_byte_address"], "faults.stuck_byte_address", a)) return false;
            fp.stuckByteAddress = a;
        }
        if (fp.responseDelayMs > 60000) return p.Fail("faults.response_delay_ms", "at most 60000");
    }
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
    if (size_t slash = path.rfind('/'); slash != std::string::npos) base = path.substr(0, slash);
    if (!ParseProfile(text.str(), base.empty() ? "." : base, out, error)) return false;
    if (out.name.empty()) {
        out.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    }
    return true;
}

std::vector<uint8_t> PackImei(const std::string& imei) {
    std::vector<uint8_t> block(16, 0xFF);
    if (imei.size() != 15) return block;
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
    link::Digest d = link::DigestOf(
        {reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
    std::array<uint8_t, 16> id{};
    std::copy(d.sha256.begin(), d.sha256.begin() + 16, id.begin());
    return id;
}

std::vector<uint8_t> BuildInfoBlock(const HandsetProfile& profile) {
    std::vector<uint8_t> block(kInfoBlockSize, 0xFF);
    const InfoBlockProfile& ib = profile.infoBlock;
    PutText(block, 0x27, 4, ib.ptm);
    for (size_t i = 0; i < ib.dateLetters.size(); ++i)
        block[0xA3 + i] = static_cast<uint8_t>(ib.dateLetters[i]);
    PutText(block, 0xA6, 0xBD - 0xA6, profile.commercialReference);
    PutText(block, 0xBD, 20, ib.androidName);
    PutText(block, 0xD1, 20, ib.custpackName);
    PutText(block, 0xE5, 20, ib.secRoName);
    PutText(block, 0xF9, 20, ib.logoName);
    if (ib.spareIdentity.size() == 8) std::memcpy(block.data() + 0x141, ib.spareIdentity.data(), 8);
    for (const RawBytes& raw : ib.raw)
        std::memcpy(block.data() + raw.offset, raw.bytes.data(), raw.bytes.size());
    return block;
}

}  // namespace pelmo::sim
