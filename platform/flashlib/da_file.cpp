/*
 * Checks, loads and builds files made of a fixed header and a payload. Parsing goes from the
 * header fields to the checksum over the payload and fills the image only after every check has
 * passed. Writing puts the same fields at the same offsets, 8, 12, 44 and 48, which stand as plain
 * numbers in both functions and have to change together.
 */
#include "platform/flashlib/da_file.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"
#include "platform/flashlib/file_io.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {
namespace {

// A DA is a small program; anything larger is some other file chosen by
// mistake and is refused before it is read into memory.
constexpr uint64_t kMaxDaFileSize = 64ull << 20;

// Builds the value byte by byte, so it depends neither on the machine's byte order nor on
// alignment: the bytes 34 12 00 00 give 0x1234.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}


}  // namespace

bool IsDottedVersion(std::string_view text) {
    if (text.empty() || text.size() >= kDaVersionField) return false;
    // Counts dots, not numbers: the last number is closed by the end of the text, so four numbers
    // mean fields == 3. "1.2.3" ends with 2 and fails, and "1..2.3" fails at its second dot
    // because digits is 0.
    int fields = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 10) return false;
        } else if (c == '.') {
            if (digits == 0) return false;
            ++fields;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && fields == 3;
}

int ParseDaFile(std::span<const uint8_t> bytes, DaImage& out) {
    if (bytes.size() < sizeof(kDaMagic) ||
        std::memcmp(bytes.data(), kDaMagic, sizeof(kDaMagic)) != 0)
        return status::kBadDaFile;
    if (bytes.size() < kDaHeaderSize) return status::kBadDaFile;
    // Tested before the later fields, so a file of another format version gets its own status even
    // if those fields would not pass.
    if (GetU32(bytes.data() + 8) != kDaFormatVersion) return status::kDaVersionUnsupported;

    const char* field = reinterpret_cast<const char*>(bytes.data() + 12);
    size_t textLength = strnlen(field, kDaVersionField);
    if (textLength == kDaVersionField) return status::kBadDaFile;  // no NUL in the field
    // Every byte after the first NUL must be zero too, so nothing can follow the version text
    // unnoticed.
    for (size_t i = textLength; i < kDaVersionField; ++i)
        if (field[i] != '\0') return status::kBadDaFile;
    std::string_view version(field, textLength);
    if (!IsDottedVersion(version)) return status::kBadDaFile;

    uint32_t length = GetU32(bytes.data() + 44);
    // The size is known to be at least kDaHeaderSize here, so the subtraction cannot wrap. The
    // length must match exactly: a file of 100 bytes has to state 48, and extra bytes at the end
    // are refused.
    if (length == 0 || bytes.size() - kDaHeaderSize != length) return status::kBadDaFile;
    if (link::Crc32(bytes.subspan(kDaHeaderSize)) != GetU32(bytes.data() + 48))
        return status::kBadDaFile;

    // The image holds its own copies, so the caller's bytes need not outlive this call.
    out.version = std::string(version);
    out.payloadLength = length;
    out.file.assign(bytes.begin(), bytes.end());
    return status::kOk;
}

int ReadDaFile(const std::string& path, DaImage& out) {
    std::vector<uint8_t> bytes;
    switch (ReadWholeFile(path, kMaxDaFileSize, bytes)) {
        case ReadResult::kOk:
            break;
        case ReadResult::kTooLarge:
            return status::kBadDaFile;
        case ReadResult::kMissing:
        case ReadResult::kError:
            return status::kFileNotFound;
    }
    return ParseDaFile(bytes, out);
}

int WriteDaFile(const std::string& path, std::string_view version,
                std::span<const uint8_t> payload) {
    // The size limit also keeps the payload length within its 32-bit header field.
    if (!IsDottedVersion(version) || payload.empty() || payload.size() > kMaxDaFileSize)
        return status::kInvalidArgument;
    // The zero fill supplies the NUL padding behind the version text, which ParseDaFile insists
    // on.
    std::vector<uint8_t> file(kDaHeaderSize + payload.size(), 0);
    std::memcpy(file.data(), kDaMagic, sizeof(kDaMagic));
    PutU32(file.data() + 8, kDaFormatVersion);
    std::memcpy(file.data() + 12, version.data(), version.size());
    PutU32(file.data() + 44, static_cast<uint32_t>(payload.size()));
    PutU32(file.data() + 48, link::Crc32(payload));
    std::memcpy(file.data() + kDaHeaderSize, payload.data(), payload.size());
    return WriteFileAtomically(path, file) ? status::kOk : status::kFileNotFound;
}

}  // namespace pelmo::flashlib
