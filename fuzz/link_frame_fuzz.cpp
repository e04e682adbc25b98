// Feeds an arbitrary byte stream to the frame decoder, in pieces whose
// sizes come from the first byte, and every frame it takes out to the
// decoder of its type. Every step either waits for more bytes or drops at
// least one; a frame taken out is as long as it says and encodes again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/link_decoders.h"
#include "link/frame.h"

using pelmo::fuzz::Check;
namespace link = pelmo::link;

namespace {

void CheckFrame(const link::FrameHeader& header, std::span<const uint8_t> payload) {
    Check(header.length == payload.size() && payload.size() <= link::kMaxPayload);
    std::vector<uint8_t> again;
    Check(link::EncodeFrame(header.type, header.seq, payload, again));
    Check(again.size() == link::kFrameOverhead + header.length);
    // The CRC of a payload is the combination of its two halves' CRCs.
    const size_t half = payload.size() / 2;
    Check(link::Crc32Combine(link::Crc32(payload.first(half)), link::Crc32(payload.subspan(half)),
                             payload.size() - half) == link::Crc32(payload));
    pelmo::fuzz::DecodeLinkMessage(header.type, payload);
}

// Takes out everything the buffered bytes hold, as frames that own their
// payload or as views into the parser's buffer.
void Drain(link::FrameParser& parser, bool views) {
    for (;;) {
        const size_t before = parser.Buffered();
        link::ParseResult result;
        link::FrameHeader header;
        std::vector<uint8_t> owned;
        std::span<const uint8_t> payload;
        if (views) {
            link::FrameView view;
            result = parser.Next(view);
            header = view.header;
            payload = view.payload;
        } else {
            link::Frame frame;
            result = parser.Next(frame);
            header = frame.header;
            owned = std::move(frame.payload);
            payload = owned;
        }
        if (result == link::ParseResult::kNeedMore) {
            Check(parser.Buffered() == before);
            return;
        }
        Check(parser.Buffered() < before);
        if (result == link::ParseResult::kFrame) {
            Check(before - parser.Buffered() == link::kFrameOverhead + payload.size());
            CheckFrame(header, payload);
        } else if (result == link::ParseResult::kBadPayload) {
            Check(header.length <= link::kMaxPayload);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Byte 0: the high bit feeds through Space/Commit and takes views, as
    // the flash library reads; the rest is the piece size (0: all at once).
    const bool views = (data[0] & 0x80) != 0;
    const size_t piece = (data[0] & 0x7F) == 0 ? size : (data[0] & 0x7F);
    // One parser for every input: its buffer is large, and Clear leaves
    // nothing of the last input behind.
    static link::FrameParser parser;
    parser.Clear();
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        if (views) {
            std::span<uint8_t> space = parser.Space(n);
            Check(space.size() >= n);
            std::memcpy(space.data(), data + at, n);
            parser.Commit(n);
        } else {
            parser.Append(std::span<const uint8_t>(data + at, n));
        }
        Drain(parser, views);
    }
    // A partial frame that stops arriving is skipped byte by byte.
    while (parser.Buffered() > 0) {
        parser.SkipByte();
        Drain(parser, views);
    }
    return 0;
}
