#include "link/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "link/link_status.h"

namespace pelmo::link {
namespace {

// Encodes, checks decode gives back an equal value, and that one byte more
// or one byte less is refused.
template <class M>
void ExpectRoundTrip(const M& message) {
    // M needs a default constructor, an equality operator, Encode, a static Decode and kType; the
    // type name is added to failure output because many messages share these lines.
    std::vector<uint8_t> bytes;
    message.Encode(bytes);
    M decoded;
    // Leaves only this helper when it fails, so the test goes on with its next message.
    ASSERT_TRUE(M::Decode(bytes, decoded)) << TypeName(static_cast<uint8_t>(M::kType));
    EXPECT_EQ(decoded, message) << TypeName(static_cast<uint8_t>(M::kType));
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    // The extra byte is refused even after a variable-length field, so Decode has to account for
    // the whole payload and not just read what it needs.
    EXPECT_FALSE(M::Decode(longer, decoded)) << TypeName(static_cast<uint8_t>(M::kType));
    // Commands without fields encode to nothing, and there is no shorter form to try.
    if (!bytes.empty()) {
        std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
        EXPECT_FALSE(M::Decode(shorter, decoded)) << TypeName(static_cast<uint8_t>(M::kType));
    }
}

TEST(MessagesTest, EveryCommandRoundTrips) {
    ExpectRoundTrip(SyncCmd{0xDEADBEEF});
    ExpectRoundTrip(BromStartCmd{3});
    ExpectRoundTrip(SlaChallengeCmd{});
    ExpectRoundTrip(SlaAnswerCmd{std::vector<uint8_t>(64, 0x5A)});
    ExpectRoundTrip(AuthCheckCmd{std::string(64, 'a')});
    ExpectRoundTrip(DaDownloadCmd{123456});
    ExpectRoundTrip(DaStartCmd{});
    ExpectRoundTrip(DaInfoCmd{});
    ExpectRoundTrip(ConnectInfoCmd{});
    ExpectRoundTrip(BatteryCmd{});
    ExpectRoundTrip(SetReadPositionCmd{0xFFFF0200});
    ExpectRoundTrip(ReadIdBlockCmd{16});
    ExpectRoundTrip(ReadbackCmd{0x1234567890ull, 4096});
    ExpectRoundTrip(FormatCmd{1ull << 33, 1ull << 32});
    ExpectRoundTrip(WriteMemoryCmd{0x2000000, std::vector<uint8_t>(4096, 7)});
    ExpectRoundTrip(DownloadBeginCmd{"ANDROID", 0x1000000, 5 << 20});
    ExpectRoundTrip(DownloadEndCmd{});
    ExpectRoundTrip(HighSpeedCmd{1});
    ExpectRoundTrip(RebootCmd{500});
    ExpectRoundTrip(DisconnectCmd{});
    ExpectRoundTrip(ChipIdCmd{});
    ExpectRoundTrip(BlockDigestsCmd{0x1000000, kMaxDigestBlocks * kDigestBlockSize});
}

TEST(MessagesTest, EveryResponseRoundTrips) {
    ExpectRoundTrip(StatusRsp{-6003});
    ExpectRoundTrip(SyncRsp{42});
    ExpectRoundTrip(BromStartRsp{5, 0x6589, 0xCA00});
    ExpectRoundTrip(SlaChallengeRsp{std::vector<uint8_t>(kNonceSize, 0x11)});
    ExpectRoundTrip(DaInfoRsp{"3.3001.2013.0", 2048});
    ConnectInfoRsp info{1, 2, 3, 4, 5, "MT6589", {1, 2, 3, 4, 5, 6, 7}, 1ull << 34};
    ExpectRoundTrip(info);
    ExpectRoundTrip(BatteryRsp{3800});
    ExpectRoundTrip(IdBlockRsp{std::vector<uint8_t>(16, 0x21)});
    ChecksumRsp sum{99, 0xCAFEBABE, {}};
    sum.sha256[0] = 1;
    sum.sha256[31] = 2;
    ExpectRoundTrip(sum);
    ExpectRoundTrip(FormatProgressRsp{50, 10, 20});
    ExpectRoundTrip(FormatRsp{1ull << 35});
    ExpectRoundTrip(NakRsp{});
    ExpectRoundTrip(DataAck{77});
    ExpectRoundTrip(DataNak{78});
    ChipIdRsp chip;
    chip.chipId[0] = 0xA5;
    chip.chipId[15] = 0x5A;
    ExpectRoundTrip(chip);
    BlockDigestsRsp digests{std::vector<BlockDigest>(kMaxDigestBlocks)};
    digests.blocks.front().crc32 = 0x01020304;
    digests.blocks.back().sha256[31] = 0xEE;
    ExpectRoundTrip(digests);
    ExpectRoundTrip(DataFill{5, 6, 0xFF});
    ExpectRoundTrip(DataKeep{1ull << 33, 1 << 20});
}

TEST(MessagesTest, DataFrameRoundTripsWithoutCopy) {
    std::vector<uint8_t> chunk(1000, 0x42);
    std::vector<uint8_t> bytes;
    DataFrame{1ull << 40, chunk}.Encode(bytes);
    DataFrame decoded;
    ASSERT_TRUE(DataFrame::Decode(bytes, decoded));
    EXPECT_EQ(decoded.offset, 1ull << 40);
    // The same address proves that the data was not copied. The encoded bytes must therefore
    // outlive the decoded frame and stay unchanged while it is used.
    EXPECT_EQ(decoded.data.data(), bytes.data() + DataFrame::kPrefixSize);
    EXPECT_TRUE(std::equal(decoded.data.begin(), decoded.data.end(), chunk.begin(), chunk.end()));
    // An empty chunk or a bare offset is refused.
    std::vector<uint8_t> bare(bytes.begin(), bytes.begin() + DataFrame::kPrefixSize);
    // Just the prefix with no data behind it; a data frame has to carry at least one byte.
    EXPECT_FALSE(DataFrame::Decode(bare, decoded));
}

// One payload to be refused. `decodes` returns what the decoder answered, so true means that the
// bad bytes were accepted.
struct BadPayload {
    const char* name;
    std::function<bool()> decodes;
};

class BadPayloadTest : public ::testing::TestWithParam<BadPayload> {};

TEST_P(BadPayloadTest, Refused) {
    EXPECT_FALSE(GetParam().decodes());
}

// M cannot be deduced from the bytes and has to be named by the caller. The closure keeps its own
// copy of them, because it runs when the test does, long after the parameter list was built.
template <class M>
std::function<bool()> Decodes(std::vector<uint8_t> bytes) {
    return [bytes] {
        M m;
        return M::Decode(bytes, m);
    };
}

// Length prefixes that lie, fields over their limits, wrong fixed sizes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPayloadTest,
    ::testing::Values(
        BadPayload{"blob_length_beyond_payload",
                   Decodes<SlaAnswerCmd>({0xFF, 0xFF, 0xFF, 0x7F, 1})},
        BadPayload{"signature_too_long", Decodes<SlaAnswerCmd>([] {
                       std::vector<uint8_t> b;
                       SlaAnswerCmd{std::vector<uint8_t>(kMaxSignatureSize + 1, 1)}.Encode(b);
                       return b;
                   }())},
        BadPayload{"key_id_wrong_size", Decodes<AuthCheckCmd>([] {
                       std::vector<uint8_t> b;
                       AuthCheckCmd{"abc"}.Encode(b);
                       return b;
                   }())},
        BadPayload{"nonce_wrong_size", Decodes<SlaChallengeRsp>([] {
                       std::vector<uint8_t> b;
                       SlaChallengeRsp{std::vector<uint8_t>(31, 0)}.Encode(b);
                       return b;
                   }())},
        BadPayload{"region_name_too_long", Decodes<DownloadBeginCmd>([] {
                       std::vector<uint8_t> b;
                       DownloadBeginCmd{std::string(kMaxRegionNameSize + 1, 'X'), 0, 1}.Encode(b);
                       return b;
                   }())},
        BadPayload{"empty_write", Decodes<WriteMemoryCmd>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        BadPayload{"percent_over_100", Decodes<FormatProgressRsp>([] {
                       std::vector<uint8_t> b;
                       FormatProgressRsp{101, 0, 0}.Encode(b);
                       return b;
                   }())},
        BadPayload{"empty_command_with_bytes", Decodes<DaStartCmd>({0})},
        BadPayload{"digests_of_nothing", Decodes<BlockDigestsCmd>([] {
                       std::vector<uint8_t> b;
                       BlockDigestsCmd{0, 0}.Encode(b);
                       return b;
                   }())},
        BadPayload{"digests_of_too_many_blocks", Decodes<BlockDigestsCmd>([] {
                       std::vector<uint8_t> b;
                       BlockDigestsCmd{0, kMaxDigestBlocks * kDigestBlockSize + 1}.Encode(b);
                       return b;
                   }())},
        BadPayload{"no_digest", Decodes<BlockDigestsRsp>({0, 0})},
        BadPayload{"digest_count_beyond_payload",
                   Decodes<BlockDigestsRsp>([] {
                       std::vector<uint8_t> b;
                       BlockDigestsRsp{std::vector<BlockDigest>(2)}.Encode(b);
                       b[0] = 3;  // says three, holds two
                       return b;
                   }())},
        BadPayload{"more_digests_than_a_command_asks", Decodes<BlockDigestsRsp>([] {
                       std::vector<uint8_t> b;
                       BlockDigestsRsp{std::vector<BlockDigest>(kMaxDigestBlocks + 1)}.Encode(b);
                       return b;
                   }())},
        BadPayload{"keep_of_nothing", Decodes<DataKeep>(std::vector<uint8_t>(16, 0))}),
    [](const auto& info) { return std::string(info.param.name); });

// The stage matters for kCorrupt and kClosed, which get a different status in the boot ROM, while
// the DA is being downloaded and once it runs. A timeout keeps one status, a stopped link is
// reported as that same timeout, and success is 0.
TEST(LinkStatusTest, MappingByStage) {
    EXPECT_EQ(ToStatus(LinkError::kOk, Stage::kDa), 0);
    EXPECT_EQ(ToStatus(LinkError::kTimeout, Stage::kBootRom), status::kTimeout);
    EXPECT_EQ(ToStatus(LinkError::kStopped, Stage::kDa), status::kTimeout);
    EXPECT_EQ(ToStatus(LinkError::kCorrupt, Stage::kBootRom), status::kBromCorrupt);
    EXPECT_EQ(ToStatus(LinkError::kCorrupt, Stage::kDaDownload), status::kDaDownloadFailed);
    EXPECT_EQ(ToStatus(LinkError::kCorrupt, Stage::kDa), status::kDaLinkCorrupt);
    // A link closed during the security stage still counts as lost in the boot ROM phase.
    EXPECT_EQ(ToStatus(LinkError::kClosed, Stage::kSecurity), status::kBromLinkLost);
    EXPECT_EQ(ToStatus(LinkError::kClosed, Stage::kDa), status::kDaLinkLost);
}

}  // namespace
}  // namespace pelmo::link
