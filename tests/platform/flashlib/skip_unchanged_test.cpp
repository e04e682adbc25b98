// A download to a handset that already holds most of the image: the blocks
// it reports equal are not sent, the whole region is still verified, and a
// handset that cannot answer, or answers wrongly, is not trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_lane_callbacks.h"
#include "handset_bench.h"
#include "link/link_status.h"
#include "link/messages.h"
#include "sim/handset/flash_store.h"

namespace pelmo::flashlib {
namespace {

using testing::HandsetBench;
using testing::Lane;

constexpr uint64_t kBlock = link::kDigestBlockSize;
constexpr uint64_t kBegin = 0x400000;
constexpr size_t kLength = 5 * kBlock + 777;  // the last block is short
constexpr uint64_t kChangedBlock = 2;
constexpr char kScatter[] = "ANDROID     0x400000\n";

struct SkipCase {
    const char* name;
    std::function<void(sim::HandsetProfile&)> faults;
    bool skip;           // SkipUnchangedBlocks
    bool changeBlock;    // the handset's block kChangedBlock differs before the second download
    int rc;              // of the second download
    uint64_t keptBytes;  // not sent in it
    uint64_t leastSent;  // bytes from the host, at least ...
    uint64_t mostSent;   // ... and at most
    bool flashIsImage;   // afterwards
};

constexpr uint64_t kSmall = 64 * 1024;  // commands, digests and keep frames

class SkipUnchangedTest : public HandsetBench, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipUnchangedTest, SecondDownloadToTheSameHandset) {
    const SkipCase& c = GetParam();
    if (!c.skip) {
        m_config.link.skipUnchangedBlocks = false;
        OpenLibrary();
    }
    sim::HandsetProfile profile = Profile(c.name);
    c.faults(profile);
    uint16_t com = Plug(profile);
    ASSERT_NE(com, 0);
    FtlConnection conn = nullptr;
    ASSERT_EQ(Connect(com, 0, &conn), 0);
    FtlDownloadHandle dl = MakeDownloadHandle(kScatter, {{"ANDROID", kLength}});
    DownloadArg arg = testing::MakeDownloadArg(0, dl);
    ASSERT_EQ(m_lib->FTL_Download(conn, &arg, nullptr), 0);
    const std::vector<uint8_t> image = ImageBytes("ANDROID", kLength);
    ASSERT_EQ(FlashBytes(0, kBegin, kLength), image);

    if (c.changeBlock) {
        sim::FlashStore flash;
        std::string error;
        ASSERT_TRUE(flash.Open(Handset(0).State().backingPath, true, error)) << error;
        ASSERT_TRUE(
            flash.Write(kBegin + kChangedBlock * kBlock + 100, std::vector<uint8_t>(9, 0x5A)));
    }
    Lane(0).Clear();
    const uint64_t before = Handset(0).BytesFromHost();
    EXPECT_EQ(m_lib->FTL_Download(conn, &arg, nullptr), c.rc);
    const uint64_t sent = Handset(0).BytesFromHost() - before;
    EXPECT_GE(sent, c.leastSent);
    EXPECT_LE(sent, c.mostSent);
    uint64_t kept = 0;
    ASSERT_EQ(m_lib->FTL_GetDownloadTally(conn, &kept), 0);
    EXPECT_EQ(kept, c.keptBytes);
    EXPECT_EQ(FlashBytes(0, kBegin, kLength) == image, c.flashIsImage);

    const auto& events = Lane(0).events;
    const bool postProcessed = std::count(events.begin(), events.end(), "post-process") == 1;
    EXPECT_EQ(postProcessed, c.rc == 0);
    if (c.rc == 0) {
        // Skipped bytes count as done: the bar ends full, as for a whole download.
        ASSERT_FALSE(Lane(0).flash.empty());
        EXPECT_EQ(Lane(0).flash.back().percent, 100);
        EXPECT_EQ(Lane(0).flash.back().done, kLength);
    }
    m_lib->FTL_DisconnectTarget(&conn);
    m_lib->FTL_DestroyDownloadHandle(dl);
}

void NoFaults(sim::HandsetProfile&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipUnchangedTest,
    ::testing::Values(
        SkipCase{"SameImage", NoFaults, true, false, 0, kLength, 0, kSmall, true},
        SkipCase{"OneBlockDiffers", NoFaults, true, true, 0, kLength - kBlock, kBlock,
                 kBlock + kSmall, true},
        SkipCase{"OlderHandset", [](sim::HandsetProfile& p) { p.faults.noBlockDigests = true; },
                 true, true, 0, 0, kLength, kLength + kSmall, true},
        SkipCase{"SkipOff", NoFaults, false, true, 0, 0, kLength, kLength + kSmall, true},
        // It says it still holds what it was sent: the read-back of the region
        // finds the changed block, and nothing is reported written.
        SkipCase{"LyingHandset", [](sim::HandsetProfile& p) { p.faults.staleBlockDigests = true; },
                 true, true, link::status::kChecksumMismatch, kLength, 0, kSmall, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmo::flashlib
