#include "link/frame.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace pelmo::link {
namespace {

uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
    // zlib takes uInt lengths; feed large spans in pieces.
    while (!data.empty()) {
        size_t n = std::min<size_t>(data.size(), 1u << 30);
        crc = static_cast<uint32_t>(crc32(crc, data.data(), static_cast<uInt>(n)));
        data = data.subspan(n);
    }
    return crc;
}

void EncodeHeader(const FrameHeader& header, uint8_t out[kHeaderSize]) {
    std::memcpy(out, kMagic, 4);
    out[4] = header.type;
    out[5] = header.flags;
    out[6] = static_cast<uint8_t>(header.seq);
    out[7] = static_cast<uint8_t>(header.seq >> 8);
    PutU32(out + 8, header.length);
    PutU32(out + 12, Crc32({out, 12}));
}

bool EncodeFrame(uint8_t type, uint16_t seq, std::span<const uint8_t> payload,
                 std::vector<uint8_t>& out) {
    if (payload.size() > kMaxPayload) return false;
    FrameHeader header{type, 0, seq, static_cast<uint32_t>(payload.size())};
    out.resize(kFrameOverhead + payload.size());
    EncodeHeader(header, out.data());
    if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    PutU32(out.data() + kHeaderSize + payload.size(), Crc32(payload));
    return true;
}

void FrameParser::Append(std::span<const uint8_t> bytes) {
    // Compact once the consumed prefix dominates, so the buffer stays bounded.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameParser::Clear() {
    buffer_.clear();
    start_ = 0;
}

void FrameParser::SkipByte() {
    if (start_ < buffer_.size()) ++start_;
    if (start_ == buffer_.size()) Clear();
}

ParseResult FrameParser::Next(Frame& out) {
    const uint8_t* p = buffer_.data() + start_;
    size_t avail = buffer_.size() - start_;
    if (avail == 0) return ParseResult::kNeedMore;

    // Find the magic (or a prefix of it at the very end).
    size_t skip = 0;
    while (skip < avail) {
        size_t n = std::min<size_t>(4, avail - skip);
        if (std::memcmp(p + skip, kMagic, n) == 0) break;
        ++skip;
    }
    if (skip > 0) {
        start_ += skip;
        return ParseResult::kSkipped;
    }
    if (avail < kHeaderSize) return ParseResult::kNeedMore;

    FrameHeader header;
    header.type = p[4];
    header.flags = p[5];
    header.seq = static_cast<uint16_t>(p[6] | p[7] << 8);
    header.length = GetU32(p + 8);
    if (GetU32(p + 12) != Crc32({p, 12}) || header.length > kMaxPayload) {
        start_ += 1;
        return ParseResult::kSkipped;
    }
    size_t total = kFrameOverhead + header.length;
    if (avail < total) return ParseResult::kNeedMore;

    std::span<const uint8_t> payload{p + kHeaderSize, header.length};
    bool good = GetU32(p + kHeaderSize + header.length) == Crc32(payload);
    out.header = header;
    if (good) out.payload.assign(payload.begin(), payload.end());
    // A damaged payload may really be a frame cut short with the next frame
    // inside it: resume the scan just after this magic, not after `total`.
    start_ += good ? total : 1;
    if (start_ == buffer_.size()) Clear();
    return good ? ParseResult::kFrame : ParseResult::kBadPayload;
}

}  // namespace pelmo::link
