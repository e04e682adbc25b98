// Download-agent (DA) files.
//
//   offset  size  field
//   0       8     magic "PELMO-DA"
//   8       4     format version, u32 LE (1)
//   12      32    DA version text, dotted four numbers ("3.3001.2013.0"), NUL padded
//   44      4     payload length, u32 LE (at least 1)
//   48      4     CRC-32 (zlib) of the payload, u32 LE
//   52      n     payload
//
// The file ends with the payload; the handset checks the same fields again
// when it receives the whole file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::flashlib {

constexpr char kDaMagic[8] = {'P', 'E', 'L', 'M', 'O', '-', 'D', 'A'};
constexpr uint32_t kDaFormatVersion = 1;
constexpr size_t kDaHeaderSize = 52;
constexpr size_t kDaVersionField = 32;

struct DaImage {
    std::string version;  // dotted four numbers
    uint32_t payloadLength = 0;
    std::vector<uint8_t> file;  // the whole file as sent to the handset
};

// True for four dot-separated decimal numbers of 1..10 digits each, shorter
// than the 32-byte field.
bool IsDottedVersion(std::string_view text);

// Validates a whole DA file held in memory. 0, or 5002 (not a DA file:
// magic, length, version text or CRC wrong), 1022 (unsupported format
// version).
int ParseDaFile(std::span<const uint8_t> bytes, DaImage& out);

// Reads and validates a DA file (blocks on file I/O). 4038 when the file
// cannot be read, else as ParseDaFile.
int ReadDaFile(const std::string& path, DaImage& out);

// Writes a DA file atomically (temporary file + rename). 1002 for a version
// that is not four dotted numbers or an empty payload, 4038 when the file
// cannot be written. Used by tests, the demo and the installer step.
int WriteDaFile(const std::string& path, std::string_view version,
                std::span<const uint8_t> payload);

}  // namespace pelmo::flashlib
