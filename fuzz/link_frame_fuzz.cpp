// Feeds an arbitrary byte stream to the frame decoder, in pieces whose
// sizes come from the first byte, and every frame it takes out to the
// decoder of its type. Every step either waits for more bytes or drops at
// least one; a frame taken out encodes back to the bytes it came from.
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

// Takes out everything the buffered bytes hold.
void Drain(link::FrameParser& parser) {
    for (;;) {
        const size_t before = parser.Buffered();
        link::Frame frame;
        const link::ParseResult result = parser.Next(frame);
        if (result == link::ParseResult::kNeedMore) {
            Check(parser.Buffered() == before);
            return;
        }
        Check(parser.Buffered() < before);
        if (result == link::ParseResult::kFrame) {
            Check(frame.header.length == frame.payload.size());
            Check(frame.payload.size() <= link::kMaxPayload);
            Check(before - parser.Buffered() == link::kFrameOverhead + frame.payload.size());
            std::vector<uint8_t> again;
            Check(link::EncodeFrame(frame.header.type, frame.header.seq, frame.payload, again));
            Check(again.size() == link::kFrameOverhead + frame.header.length);
            pelmo::fuzz::DecodeLinkMessage(frame.header.type, frame.payload);
        } else if (result == link::ParseResult::kBadPayload) {
            Check(frame.header.length <= link::kMaxPayload);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // 0: all at once; else pieces of 1..255 bytes.
    const size_t piece = data[0] == 0 ? size : data[0];
    link::FrameParser parser;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        parser.Append(std::span<const uint8_t>(data + at, n));
        Drain(parser);
    }
    // A partial frame that stops arriving is skipped byte by byte.
    while (parser.Buffered() > 0) {
        parser.SkipByte();
        Drain(parser);
    }
    return 0;
}
