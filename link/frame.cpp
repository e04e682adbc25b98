#include "link/frame.h"

#include <algorithm>
#include <cstring>

#include <libdeflate.h>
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
    // libdeflate's carry-less-multiply CRC is several times zlib's; same result.
    return libdeflate_crc32(crc, data.data(), data.size());
}

uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
    return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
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
    if (bytes.empty()) return;
    std::memcpy(Space(bytes.size()).data(), bytes.data(), bytes.size());
    Commit(bytes.size());
}

std::span<uint8_t> FrameParser::Space(size_t want) {
    if (start_ == end_) start_ = end_ = 0;
    if (buffer_.size() - end_ < want) {
        // Move the unparsed rest to the front when it is small against the
        // buffer; otherwise grow, so that a stream of large frames is moved
        // rarely and a stream of small ones keeps a small buffer.
        const size_t rest = end_ - start_;
        if (start_ > 0 && rest <= buffer_.size() / 4) {
            std::memmove(buffer_.data(), buffer_.data() + start_, rest);
            end_ = rest;
            start_ = 0;
        }
        if (buffer_.size() - end_ < want) buffer_.resize(std::max(end_ + want, 2 * buffer_.size()));
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameParser::Commit(size_t n) {
    end_ += std::min(n, buffer_.size() - end_);
}

void FrameParser::Clear() {
    start_ = end_ = 0;
}

void FrameParser::SkipByte() {
    if (start_ < end_) ++start_;
    if (start_ == end_) Clear();
}

ParseResult FrameParser::Next(Frame& out) {
    FrameView view;
    ParseResult r = Next(view);
    if (r == ParseResult::kFrame || r == ParseResult::kBadPayload) out.header = view.header;
    if (r == ParseResult::kFrame) out.payload.assign(view.payload.begin(), view.payload.end());
    return r;
}

ParseResult FrameParser::Next(FrameView& out) {
    const uint8_t* p = buffer_.data() + start_;
    size_t avail = end_ - start_;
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
    out.payload = good ? payload : std::span<const uint8_t>{};
    // A damaged payload may really be a frame cut short with the next frame
    // inside it: resume the scan just after this magic, not after `total`.
    // The bytes stay where they are until the next Space, so the view holds.
    start_ += good ? total : 1;
    return good ? ParseResult::kFrame : ParseResult::kBadPayload;
}

}  // namespace pelmo::link
