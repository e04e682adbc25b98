/*
 * Checks frame encoding, the incremental FrameParser and the CRC-32 functions. Test bytes are
 * built with MakeFrame, damaged or cut where a case needs it, and given to a parser, either copied
 * in through Append or written straight into its buffer through Space and Commit. Next is then
 * called until it answers kNeedMore, because one delivery can complete several frames or none.
 * Rejected input shows up as results other than kFrame, and the tests then look at what still
 * comes out behind it. Random data comes from fixed seeds, so a failure repeats.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include <zlib.h>

namespace pelmo::link {
namespace {

// A refusal by EncodeFrame marks the running test as failed but does not stop it; the caller then
// gets whatever is in `out`.
std::vector<uint8_t> MakeFrame(uint8_t type, uint16_t seq, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(EncodeFrame(type, seq, payload, out));
    return out;
}

// Feeds `bytes` and collects results until the parser needs more.
std::vector<ParseResult> Drain(FrameParser& parser, std::vector<Frame>& frames) {
    // kNeedMore ends the loop and is not recorded. `frames` grows only for kFrame and kBadPayload,
    // so its indexes run behind those of `results` as soon as another kind of rejection occurs.
    std::vector<ParseResult> results;
    for (;;) {
        Frame f;
        ParseResult r = parser.Next(f);
        if (r == ParseResult::kNeedMore) return results;
        results.push_back(r);
        if (r == ParseResult::kFrame || r == ParseResult::kBadPayload) frames.push_back(f);
    }
}

TEST(FrameTest, RoundTrip) {
    FrameParser parser;
    parser.Append(MakeFrame(0x0D, 0xBEEF, {1, 2, 3}));
    std::vector<Frame> frames;
    Drain(parser, frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.type, 0x0D);
    EXPECT_EQ(frames[0].header.seq, 0xBEEF);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    // Nothing left in the buffer shows that the parser consumed the frame to its last byte,
    // trailer included.
    EXPECT_EQ(parser.Buffered(), 0u);
}

TEST(FrameTest, EncodeRefusesOversizedPayload) {
    // One byte over the limit, the smallest payload that has to be refused.
    std::vector<uint8_t> big(kMaxPayload + 1), out;
    EXPECT_FALSE(EncodeFrame(0x01, 0, big, out));
}

// One way to spoil an encoded frame. `damage` edits the bytes in place and may also shorten them,
// which makes the good frames that follow move up against the cut.
struct Malformed {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool expectBadPayload;  // header intact, payload damaged
};

class MalformedFrameTest : public ::testing::TestWithParam<Malformed> {};

// Each damaged frame is rejected, and the good frames after it still come
// out (a truncated frame holds up the line until enough bytes follow).
TEST_P(MalformedFrameTest, DetectedAndFollowedByGoodFrames) {
    // Sequence number 7 marks the frame to be damaged and 8 the good ones, so the checks below can
    // tell them apart after parsing.
    std::vector<uint8_t> bytes = MakeFrame(0x0F, 7, std::vector<uint8_t>(40, 0xAB));
    GetParam().damage(bytes);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> good = MakeFrame(0x0A, 8, {});
        bytes.insert(bytes.end(), good.begin(), good.end());
    }

    FrameParser parser;
    parser.Append(bytes);
    std::vector<Frame> frames;
    std::vector<ParseResult> results = Drain(parser, frames);
    bool sawBad = false;
    int goodFrames = 0;
    for (ParseResult r : results) {
        sawBad = sawBad || r == ParseResult::kBadPayload;
        goodFrames += r == ParseResult::kFrame;
    }
    // Works in both directions: damage to the header must not be reported as a bad payload, since
    // nothing in such a header, its length included, can be relied on.
    EXPECT_EQ(sawBad, GetParam().expectBadPayload);
    // Three good frames follow, and one of them may be lost to the damaged frame in front.
    EXPECT_GE(goodFrames, 2);
    for (const Frame& f : frames) {
        if (f.header.seq == 7) continue;  // the damaged one, reported as such
        EXPECT_EQ(f.header.type, 0x0A);
    }
    // Counts damaged frames that were passed off as good. `k` is the index into `frames` and moves
    // only for the two results that Drain stores a frame for; with results kBadPayload, kFrame,
    // kFrame the frames looked at are 0, 1 and 2.
    int goodSeven = 0;
    size_t k = 0;
    for (ParseResult r : results) {
        if (r == ParseResult::kFrame && frames[k].header.seq == 7) ++goodSeven;
        if (r == ParseResult::kFrame || r == ParseResult::kBadPayload) ++k;
    }
    EXPECT_EQ(goodSeven, 0);
}

// The flag is true where the header survives: a flipped payload or trailer byte, and the cut to 10
// payload bytes, where the header still announces 40 and the missing 30 can only be made up from
// the frames behind. Offsets 4, 6, 9 and 12 lie in the header, and a cut to 9 bytes leaves only
// part of one. The names become test names, so they may hold only letters, digits and underscores
// and must differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFrameTest,
    ::testing::Values(Malformed{"payload_crc", [](auto& b) { b[kHeaderSize + 3] ^= 0x01; }, true},
                      Malformed{"trailer_crc", [](auto& b) { b.back() ^= 0x80; }, true},
                      Malformed{"header_crc", [](auto& b) { b[12] ^= 0x01; }, false},
                      Malformed{"type_flipped", [](auto& b) { b[4] ^= 0x40; }, false},
                      Malformed{"seq_flipped", [](auto& b) { b[6] ^= 0x01; }, false},
                      Malformed{"length_flipped", [](auto& b) { b[9] ^= 0x01; }, false},
                      Malformed{"oversized_length",
                                [](auto& b) {
                                    // A consistent header that announces too much.
                                    FrameHeader h{0x0F, 0, 7, kMaxPayload + 1};
                                    // Writes over the start of the frame and leaves its 40 payload
                                    // bytes alone. Only the length limit can reject this header; a
                                    // parser that accepted it would wait for more bytes than the
                                    // test supplies, and no good frame would come out.
                                    EncodeHeader(h, b.data());
                                },
                                false},
                      Malformed{"truncated_payload", [](auto& b) { b.resize(kHeaderSize + 10); },
                                true},
                      Malformed{"short_header", [](auto& b) { b.resize(9); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameTest, ResyncsAfterGarbageIncludingFalseMagic) {
    // The first PLN breaks off at 0xFF. The second completes PLNK and looks like a frame start,
    // but only two bytes follow before the real frame, so the rest of that false header is taken
    // from the real frame's first bytes. Skipping a whole header's length after the rejection
    // would lose the real frame.
    std::vector<uint8_t> bytes = {0x00, 'P', 'L', 'N', 0xFF, 'P', 'L', 'N', 'K', 0x13, 0x37};
    std::vector<uint8_t> good = MakeFrame(0x41, 3, {9, 9});
    bytes.insert(bytes.end(), good.begin(), good.end());
    FrameParser parser;
    std::vector<Frame> frames;
    // Byte by byte: the parser must cope with every split point.
    for (uint8_t b : bytes) {
        parser.Append({&b, 1});
        // The results are dropped because garbage may yield rejections along the way; `frames`
        // collects over all calls.
        Drain(parser, frames);
    }
    // Drain stores bad payloads as well, so a count of one also means that no garbage was taken
    // for a frame with a damaged payload.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.type, 0x41);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{9, 9}));
}

TEST(FrameTest, TruncatedFrameWaitsForTheRest) {
    std::vector<uint8_t> bytes = MakeFrame(0x0F, 1, std::vector<uint8_t>(100, 1));
    FrameParser parser;
    // All but the last byte. The kNeedMore that follows must leave these bytes buffered, or the
    // single byte added afterwards could not complete the frame.
    parser.Append({bytes.data(), bytes.size() - 1});
    Frame f;
    EXPECT_EQ(parser.Next(f), ParseResult::kNeedMore);
    parser.Append({bytes.data() + bytes.size() - 1, 1});
    EXPECT_EQ(parser.Next(f), ParseResult::kFrame);
}

TEST(FrameTest, Crc32MatchesKnownValue) {
    // An array of characters and not a string literal, whose terminating zero would be counted in
    // the CRC. The nine digits are the customary check input for CRC-32.
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32(text), 0xCBF43926u);
    // The second argument carries on from an earlier CRC: the first 4 digits are summed, then the
    // other 5 on top, with the same result as in one go.
    EXPECT_EQ(Crc32({text + 4, 5}, Crc32({text, 4})), 0xCBF43926u);
}

// The fast CRC and the combination of two CRCs give what zlib's byte-wise
// CRC gives, at every length class the code paths of the fast one differ in.
TEST(FrameTest, Crc32AndCombineMatchZlib) {
    std::mt19937 random(7);
    // 1048653 bytes, an odd length well past the other sizes, so the longest run also ends in a
    // remainder.
    std::vector<uint8_t> data((1u << 20) + 77);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    for (size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(63), size_t(4097),
                          size_t(65536 + 3), data.size()}) {
        SCOPED_TRACE(length);
        const uint32_t zlibCrc =
            static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(length)));
        EXPECT_EQ(Crc32({data.data(), length}), zlibCrc);
        // The outer splits leave one part empty, which must not change the result; the middle one
        // cuts 16 bytes into 5 and 11.
        for (size_t split : {size_t(0), length / 3, length}) {
            const uint32_t first = Crc32({data.data(), split});
            const uint32_t second = Crc32({data.data() + split, length - split});
            EXPECT_EQ(Crc32({data.data() + split, length - split}, first), zlibCrc);
            // The length passed is that of the second part, because the first CRC has to be
            // advanced over that many bytes before the two can be joined.
            EXPECT_EQ(Crc32Combine(first, second, length - split), zlibCrc);
        }
    }
}

// Frames of many sizes streamed in pty-sized pieces through the parser's own
// buffer come out whole; the buffer is reused and its rest moved to the
// front along the way, and each view holds until the next read.
TEST(FrameTest, FramesReadInPlaceSurviveBufferReuse) {
    std::mt19937 random(11);
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 60; ++i) {
        // From 0 to 307199 bytes, so a frame can be empty or span many pieces.
        std::vector<uint8_t> payload(random() % (300 * 1024));
        for (auto& b : payload) b = static_cast<uint8_t>(random());
        std::vector<uint8_t> frame = MakeFrame(0x80, static_cast<uint16_t>(i), payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
        // Moved only after MakeFrame has worked on its own copy; the sequence number `i` is also
        // the index in `sent`.
        sent.push_back(std::move(payload));
    }
    FrameParser parser;
    size_t at = 0;
    size_t got = 0;
    while (at < stream.size()) {
        // Pieces of 1 to 8192 bytes, cut to what is left of the stream.
        size_t n = std::min<size_t>(1 + random() % 8192, stream.size() - at);
        std::span<uint8_t> space = parser.Space(n);
        ASSERT_GE(space.size(), n);
        std::memcpy(space.data(), stream.data() + at, n);
        // Space may hand out more than was asked for, so only the bytes really written are
        // committed.
        parser.Commit(n);
        at += n;
        // Finished frames are read and compared before the next Space call, since their payloads
        // point into the buffer which that call may rearrange.
        for (;;) {
            FrameView view;
            ParseResult r = parser.Next(view);
            if (r == ParseResult::kNeedMore) break;
            ASSERT_EQ(r, ParseResult::kFrame);
            // Fatal on purpose: `sent[got]` below would otherwise be read past its end if the
            // parser produced too many frames.
            ASSERT_LT(got, sent.size());
            EXPECT_EQ(view.header.seq, got);
            EXPECT_TRUE(std::equal(view.payload.begin(), view.payload.end(), sent[got].begin(),
                                   sent[got].end()));
            ++got;
        }
    }
    EXPECT_EQ(got, sent.size());
    EXPECT_EQ(parser.Buffered(), 0u);
}

}  // namespace
}  // namespace pelmo::link
