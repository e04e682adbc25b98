// Frame format of the link.
//
//   offset  size  field
//   0       4     magic 'P' 'L' 'N' 'K'
//   4       1     type (MsgType)
//   5       1     flags (reserved, 0)
//   6       2     sequence number, u16 LE (the command's; replies echo it)
//   8       4     payload length, u32 LE, at most kMaxPayload
//   12      4     CRC-32 (zlib's polynomial) of bytes 0..11, u32 LE
//   16      n     payload
//   16+n    4     CRC-32 (zlib's polynomial) of the payload, u32 LE
//
// The header carries its own CRC so that a corrupted length is caught before
// the reader waits for a payload that will never come, and so that a frame
// with a damaged payload still names its sequence number for the NAK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelmo::link {

constexpr uint8_t kMagic[4] = {'P', 'L', 'N', 'K'};
constexpr size_t kHeaderSize = 16;
constexpr size_t kTrailerSize = 4;
constexpr size_t kFrameOverhead = kHeaderSize + kTrailerSize;
// Largest payload: one bulk chunk of kMaxChunk bytes plus its offset field,
// with room for the largest single-frame command (write memory).
constexpr uint32_t kMaxPayload = (1u << 20) + 64;

struct FrameHeader {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t seq = 0;
    uint32_t length = 0;
};

struct Frame {
    FrameHeader header;
    std::vector<uint8_t> payload;
};

// A frame still in the receiver's buffer: the payload is valid until the
// next read from the same parser or transport.
struct FrameView {
    FrameHeader header;
    std::span<const uint8_t> payload;
};

// CRC-32 (zlib polynomial) of `data`, continuing from `crc` (0 to start).
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);
// CRC-32 of A followed by B from the CRCs of A and B and the length of B, so
// that bytes already checksummed are not read again.
uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength);

// Writes the 16-byte header for a payload of `payloadLength` bytes.
void EncodeHeader(const FrameHeader& header, uint8_t out[kHeaderSize]);

// Whole frame as one buffer (header, payload, trailer). False when the
// payload is larger than kMaxPayload.
bool EncodeFrame(uint8_t type, uint16_t seq, std::span<const uint8_t> payload,
                 std::vector<uint8_t>& out);

enum class ParseResult : uint8_t {
    kNeedMore,    // not enough bytes yet
    kFrame,       // a valid frame was taken out
    kBadPayload,  // header valid, payload CRC wrong: frame dropped, header kept
    kSkipped,     // garbage (no magic, bad header CRC, oversized length) dropped
};

// Incremental frame decoder over a byte stream. Bytes are appended as they
// arrive; Next takes out one frame at a time and resynchronises on the next
// magic after garbage. Never reads past what was appended.
class FrameParser {
  public:
    // Appends received bytes.
    void Append(std::span<const uint8_t> bytes);
    // Room for at least `want` bytes after those buffered, so that a read
    // lands where the frame is parsed; Commit then takes the bytes read.
    // Invalidates views handed out before.
    std::span<uint8_t> Space(size_t want);
    void Commit(size_t n);
    // Takes out the next frame or drops garbage. On kFrame `out` holds the
    // frame; on kBadPayload `out.header` holds the damaged frame's header and
    // the scan goes on inside its bytes (a truncated frame may hide the next).
    ParseResult Next(Frame& out);
    // Same without copying the payload: `out.payload` points into the
    // buffer until the next Space, Append or Clear.
    ParseResult Next(FrameView& out);
    // Drops everything buffered.
    void Clear();
    // Drops the first buffered byte, so that the scan for the next magic
    // starts after it (used when a partial frame stops arriving).
    void SkipByte();
    size_t Buffered() const { return end_ - start_; }

  private:
    std::vector<uint8_t> buffer_;  // [start_, end_) is unparsed
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace pelmo::link
