#include "link/read_ahead_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pelmo::link {
namespace {

constexpr uint32_t kChunk = 16 * 1024;
constexpr uint64_t kMinFill = 8 * 1024;

struct Span {
    size_t begin;
    size_t length;
    uint8_t value;
};

struct FeedCase {
    const char* name;
    size_t length;
    std::vector<Span> runs;
};

std::vector<uint8_t> Image(const FeedCase& c) {
    std::vector<uint8_t> image(c.length);
    // No 0x00 or 0xFF outside the runs, so every run is exactly as placed.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(1 + (i * 7) % 253);
    for (const Span& r : c.runs) std::memset(image.data() + r.begin, r.value, r.length);
    return image;
}

// Takes every piece in order, as a sender with a small window would.
std::vector<BulkPiece> TakeAll(ReadAheadFeed& feed, uint64_t length,
                               std::vector<uint8_t>& rebuilt) {
    std::vector<BulkPiece> pieces;
    rebuilt.clear();
    uint64_t next = 0;
    while (next < length) {
        BulkPiece piece;
        EXPECT_EQ(feed.Piece(next, piece), 0);
        EXPECT_EQ(piece.offset, next);
        if (piece.length == 0) break;
        if (piece.fill) {
            rebuilt.insert(rebuilt.end(), piece.length, piece.value);
        } else {
            EXPECT_EQ(piece.crc, Crc32(piece.data));
            rebuilt.insert(rebuilt.end(), piece.data.begin(), piece.data.end());
        }
        next += piece.length;
        pieces.push_back(piece);
        feed.Release(next);
    }
    return pieces;
}

class ReadAheadFeedTest : public ::testing::TestWithParam<FeedCase> {};

// The pieces tile the image and rebuild it byte for byte; every run of fill
// of at least kMinFill goes as one fill piece and nothing shorter does; the
// digest covers every byte.
TEST_P(ReadAheadFeedTest, PiecesRebuildTheImageAndSkipLongFill) {
    const FeedCase& c = GetParam();
    const std::vector<uint8_t> image = Image(c);
    BulkSource source = [&](uint64_t offset, std::span<uint8_t> out) {
        std::memcpy(out.data(), image.data() + offset, out.size());
        return 0;
    };
    ReadAheadFeed feed(image.size(), source, {kChunk, 3, kMinFill});
    std::vector<uint8_t> rebuilt;
    std::vector<BulkPiece> pieces = TakeAll(feed, image.size(), rebuilt);
    EXPECT_EQ(rebuilt, image);

    uint64_t expectedFill = 0;
    for (const Span& r : c.runs) {
        if (r.length < kMinFill) continue;
        expectedFill += r.length;
        bool covered = false;
        for (const BulkPiece& p : pieces)
            covered |= p.fill && p.offset == r.begin && p.length == r.length && p.value == r.value;
        EXPECT_TRUE(covered) << "run at " << r.begin;
    }
    for (const BulkPiece& p : pieces) {
        if (p.fill) {
            EXPECT_GE(p.length, kMinFill);
        } else {
            EXPECT_LE(p.length, kChunk);
        }
    }
    EXPECT_EQ(feed.fillBytes(), expectedFill);

    Digest digest;
    ASSERT_TRUE(feed.Finish(digest));
    Digest expected = DigestOf(image);
    EXPECT_EQ(digest.length, expected.length);
    EXPECT_EQ(digest.crc32, expected.crc32);
    EXPECT_EQ(digest.sha256, expected.sha256);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ReadAheadFeedTest,
    ::testing::Values(
        FeedCase{"no_fill", 5 * kChunk + 100, {}},
        FeedCase{"short_runs_are_sent", 4 * kChunk, {{100, kMinFill - 1, 0xFF}, {30000, 5000, 0}}},
        FeedCase{"run_at_start", 4 * kChunk, {{0, 3 * kChunk + 5, 0xFF}}},
        FeedCase{"run_to_the_end", 4 * kChunk + 9, {{kChunk + 3, 3 * kChunk + 6, 0}}},
        FeedCase{"run_across_pieces_unaligned", 6 * kChunk, {{kChunk - 700, kMinFill, 0xFF}}},
        FeedCase{"tail_of_a_piece_continues", 6 * kChunk, {{2 * kChunk - 1, kMinFill + 1, 0}}},
        FeedCase{"two_values_back_to_back",
                 8 * kChunk,
                 {{kChunk, 2 * kChunk, 0xFF}, {3 * kChunk, 2 * kChunk, 0}}},
        FeedCase{"whole_image", 3 * kChunk + 1, {{0, 3 * kChunk + 1, 0xFF}}},
        FeedCase{"small_image", 100, {{10, 50, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A source that fails ends the feed with its status; asking from inside a
// piece gives the piece's rest with its own CRC.
TEST(ReadAheadFeedErrorTest, SourceFailureAndPartialPiece) {
    std::vector<uint8_t> image(4 * kChunk, 0x5A);
    BulkSource source = [&](uint64_t offset, std::span<uint8_t> out) {
        if (offset >= 2 * kChunk) return 5006;
        std::memcpy(out.data(), image.data() + offset, out.size());
        return 0;
    };
    ReadAheadFeed feed(image.size(), source, {kChunk, 4, 0});
    BulkPiece piece;
    ASSERT_EQ(feed.Piece(100, piece), 0);
    EXPECT_EQ(piece.offset, 100u);
    EXPECT_EQ(piece.length, kChunk - 100);
    EXPECT_EQ(piece.crc, Crc32({image.data() + 100, kChunk - 100}));
    EXPECT_EQ(feed.Piece(2 * kChunk, piece), 5006);
    Digest digest;
    EXPECT_FALSE(feed.Finish(digest));
}

}  // namespace
}  // namespace pelmo::link

namespace pelmo::link {
namespace {

// Blocks compared with what the receiver holds: equal ones become keep
// pieces, a changed one is sent (with its fill as fill) from the bytes read
// to compare it, and the image's digest counts every byte. One set of
// buffers serves feeds of other piece sizes one after the other, and a
// shorter image after a longer one sees none of the longer one's bytes.
TEST(ReadAheadFeedHeldTest, ChangedBlocksAreSentAndEqualOnesKept) {
    constexpr size_t kBlock = kDigestBlockSize;
    struct HeldCase {
        const char* name;
        uint32_t chunk;
        uint32_t slots;
        size_t length;
    };
    const HeldCase cases[] = {
        {"small pieces", kChunk, 3, 3 * kBlock + 777},
        {"quarter blocks", 256 * 1024, 10, 3 * kBlock + 777},
        {"whole blocks", 1024 * 1024, 3, 3 * kBlock + 777},
        {"shorter image", 256 * 1024, 4, 2 * kBlock + 5},
    };
    ReadAheadFeed::Memory memory;
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Block 1 differs in one byte and holds a run of fill; the last
        // block differs too; the others are what the receiver holds.
        const FeedCase shape{c.name, c.length, {{kBlock + 300 * 1024 + 3, 100 * 1024, 0xFF}}};
        const std::vector<uint8_t> image = Image(shape);
        std::vector<uint8_t> holds = image;
        holds[kBlock + 10] ^= 0x01;
        holds[holds.size() - 1] ^= 0x01;
        std::vector<BlockDigest> held;
        for (size_t at = 0; at < holds.size(); at += kBlock) {
            const Digest d = DigestOf(
                std::span<const uint8_t>(holds).subspan(at, std::min(kBlock, holds.size() - at)));
            held.push_back({d.crc32, d.sha256});
        }
        BulkSource source = [&](uint64_t offset, std::span<uint8_t> out) {
            std::memcpy(out.data(), image.data() + offset, out.size());
            return 0;
        };
        ReadAheadFeed::Options options{c.chunk, c.slots, kMinFill};
        options.memory = &memory;
        ReadAheadFeed feed(image.size(), source, options, held);

        std::vector<uint8_t> rebuilt;
        std::vector<uint64_t> keptAt;
        uint64_t filled = 0;
        for (uint64_t next = 0; next < image.size();) {
            BulkPiece piece;
            ASSERT_EQ(feed.Piece(next, piece), 0);
            ASSERT_EQ(piece.offset, next);
            ASSERT_GT(piece.length, 0u);
            if (piece.keep) {
                keptAt.push_back(piece.offset);
                rebuilt.insert(rebuilt.end(), holds.begin() + static_cast<ptrdiff_t>(next),
                               holds.begin() + static_cast<ptrdiff_t>(next + piece.length));
            } else if (piece.fill) {
                filled += piece.length;
                rebuilt.insert(rebuilt.end(), piece.length, piece.value);
            } else {
                ASSERT_EQ(piece.crc, Crc32(piece.data));
                rebuilt.insert(rebuilt.end(), piece.data.begin(), piece.data.end());
            }
            next += piece.length;
            feed.Release(next);
        }
        EXPECT_EQ(rebuilt, image);
        const std::vector<uint64_t> equalBlocks =
            c.length > 3 * kBlock ? std::vector<uint64_t>{0, 2 * kBlock} : std::vector<uint64_t>{0};
        EXPECT_EQ(keptAt, equalBlocks);
        EXPECT_EQ(feed.keptBytes(), equalBlocks.size() * kBlock);
        EXPECT_EQ(filled, 100u * 1024);
        Digest digest;
        ASSERT_TRUE(feed.Finish(digest));
        const Digest expected = DigestOf(image);
        EXPECT_EQ(digest.crc32, expected.crc32);
        EXPECT_EQ(digest.sha256, expected.sha256);
    }
}

// Feeds of one image with other piece sizes and fill handling, at the same
// time on their threads, share one SHA-256: each hashes what the others have
// not reached yet, and every one ends with the image's digest.
TEST(SharedSha256Test, FeedsOfOneImageShareItsDigest) {
    const FeedCase c{"shared", 9 * kChunk + 123, {{kChunk + 5, 2 * kChunk, 0xFF}}};
    const std::vector<uint8_t> image = Image(c);
    BulkSource source = [&](uint64_t offset, std::span<uint8_t> out) {
        std::memcpy(out.data(), image.data() + offset, out.size());
        return 0;
    };
    const Digest expected = DigestOf(image);
    for (int round = 0; round < 20; ++round) {
        SharedSha256 shared(image.size());
        const std::vector<ReadAheadFeed::Options> options = {
            {kChunk, 3, kMinFill, &shared},
            {kChunk / 3, 4, 0, &shared},
            {kChunk * 2 + 1, 2, kMinFill, &shared}};
        std::vector<Digest> digests(options.size());
        std::vector<int> finished(options.size(), 0);
        std::vector<std::thread> lanes;
        for (size_t i = 0; i < options.size(); ++i)
            lanes.emplace_back([&, i] {
                ReadAheadFeed feed(image.size(), source, options[i]);
                std::vector<uint8_t> rebuilt;
                TakeAll(feed, image.size(), rebuilt);
                finished[i] = feed.Finish(digests[i]) && rebuilt == image;
            });
        for (auto& lane : lanes) lane.join();
        for (size_t i = 0; i < options.size(); ++i) {
            ASSERT_TRUE(finished[i]) << "feed " << i;
            EXPECT_EQ(digests[i].length, expected.length);
            EXPECT_EQ(digests[i].crc32, expected.crc32);
            EXPECT_EQ(digests[i].sha256, expected.sha256) << "feed " << i << " round " << round;
        }
    }
}

// A feed that read other bytes than the one that hashed them keeps its own
// CRC-32 of what it sent; the shared SHA-256 is the other's: a handset that
// got these bytes answers a digest that matches neither in full. A shared
// digest of another length is no digest.
TEST(SharedSha256Test, OtherBytesOrLengthNeverMatch) {
    const FeedCase c{"changed", 4 * kChunk, {}};
    std::vector<uint8_t> first = Image(c);
    std::vector<uint8_t> changed = first;
    changed[kChunk + 7] ^= 0x01;
    SharedSha256 shared(first.size());
    auto run = [&](const std::vector<uint8_t>& bytes, SharedSha256* sha, Digest& out) {
        BulkSource source = [&](uint64_t offset, std::span<uint8_t> o) {
            std::memcpy(o.data(), bytes.data() + offset, o.size());
            return 0;
        };
        ReadAheadFeed feed(bytes.size(), source, {kChunk, 3, 0, sha});
        std::vector<uint8_t> rebuilt;
        TakeAll(feed, bytes.size(), rebuilt);
        return feed.Finish(out);
    };
    Digest a, b;
    ASSERT_TRUE(run(first, &shared, a));
    ASSERT_TRUE(run(changed, &shared, b));
    EXPECT_EQ(a.sha256, DigestOf(first).sha256);
    EXPECT_EQ(b.crc32, DigestOf(changed).crc32);
    EXPECT_NE(b.sha256, DigestOf(changed).sha256);

    SharedSha256 shorter(first.size() - 1);
    Digest d;
    EXPECT_FALSE(run(first, &shorter, d));
}

}  // namespace
}  // namespace pelmo::link
