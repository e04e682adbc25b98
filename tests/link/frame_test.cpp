#include "link/frame.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelmo::link {
namespace {

std::vector<uint8_t> MakeFrame(uint8_t type, uint16_t seq, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(EncodeFrame(type, seq, payload, out));
    return out;
}

// Feeds `bytes` and collects results until the parser needs more.
std::vector<ParseResult> Drain(FrameParser& parser, std::vector<Frame>& frames) {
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
    EXPECT_EQ(parser.Buffered(), 0u);
}

TEST(FrameTest, EncodeRefusesOversizedPayload) {
    std::vector<uint8_t> big(kMaxPayload + 1), out;
    EXPECT_FALSE(EncodeFrame(0x01, 0, big, out));
}

struct Malformed {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool expectBadPayload;  // header intact, payload damaged
};

class MalformedFrameTest : public ::testing::TestWithParam<Malformed> {};

// Each damaged frame is rejected, and the good frames after it still come
// out (a truncated frame holds up the line until enough bytes follow).
TEST_P(MalformedFrameTest, DetectedAndFollowedByGoodFrames) {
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
    EXPECT_EQ(sawBad, GetParam().expectBadPayload);
    EXPECT_GE(goodFrames, 2);
    for (const Frame& f : frames) {
        if (f.header.seq == 7) continue;  // the damaged one, reported as such
        EXPECT_EQ(f.header.type, 0x0A);
    }
    int goodSeven = 0;
    size_t k = 0;
    for (ParseResult r : results) {
        if (r == ParseResult::kFrame && frames[k].header.seq == 7) ++goodSeven;
        if (r == ParseResult::kFrame || r == ParseResult::kBadPayload) ++k;
    }
    EXPECT_EQ(goodSeven, 0);
}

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
                                    EncodeHeader(h, b.data());
                                },
                                false},
                      Malformed{"truncated_payload", [](auto& b) { b.resize(kHeaderSize + 10); },
                                true},
                      Malformed{"short_header", [](auto& b) { b.resize(9); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameTest, ResyncsAfterGarbageIncludingFalseMagic) {
    std::vector<uint8_t> bytes = {0x00, 'P', 'L', 'N', 0xFF, 'P', 'L', 'N', 'K', 0x13, 0x37};
    std::vector<uint8_t> good = MakeFrame(0x41, 3, {9, 9});
    bytes.insert(bytes.end(), good.begin(), good.end());
    FrameParser parser;
    std::vector<Frame> frames;
    // Byte by byte: the parser must cope with every split point.
    for (uint8_t b : bytes) {
        parser.Append({&b, 1});
        Drain(parser, frames);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.type, 0x41);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{9, 9}));
}

TEST(FrameTest, TruncatedFrameWaitsForTheRest) {
    std::vector<uint8_t> bytes = MakeFrame(0x0F, 1, std::vector<uint8_t>(100, 1));
    FrameParser parser;
    parser.Append({bytes.data(), bytes.size() - 1});
    Frame f;
    EXPECT_EQ(parser.Next(f), ParseResult::kNeedMore);
    parser.Append({bytes.data() + bytes.size() - 1, 1});
    EXPECT_EQ(parser.Next(f), ParseResult::kFrame);
}

TEST(FrameTest, Crc32MatchesKnownValue) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32(text), 0xCBF43926u);
    EXPECT_EQ(Crc32({text + 4, 5}, Crc32({text, 4})), 0xCBF43926u);
}

}  // namespace
}  // namespace pelmo::link
