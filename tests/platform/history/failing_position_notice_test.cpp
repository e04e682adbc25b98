// The notice of a position that keeps failing, as a lane's end gives it
// from this bench's journal: once while the position stands out, again
// after it recovered and failed anew, never for a bench as bad everywhere.
#include <gtest/gtest.h>

#include "core/lane/lane_context.h"
#include "core/lane/lane_journal.h"
#include "core/lane/slot_table.h"
#include "platform/history/sqlite_history.h"
#include "tests/support/platform_guard.h"
#include "tests/support/temp_folder.h"

namespace pelmo {
namespace {

class FailingNoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string cause;
        ASSERT_EQ(m_history.HistoryOpen(nullptr, &cause), 0) << cause;
        Platform p;
        p.history = &m_history;
        m_guard = std::make_unique<test::PlatformGuard>(p);
        ResetLaneJournal();
    }
    void TearDown() override { ResetLaneJournal(); }

    // Stores `count` ended upgrades at `position`, `failed` of them failing
    // with `code`, after the ones stored before.
    void Add(int32_t position, int count, int failed, int32_t code = 1014) {
        for (int i = 0; i < count; ++i) {
            AttemptRecord r;
            r.strCommand = "upgrade";
            r.nPosition = position;
            r.tStartMs = ++m_clock;
            std::string cause;
            ASSERT_EQ(m_history.HistoryBeginAttempt(&r, &cause), 0) << cause;
            r.tEndMs = ++m_clock;
            r.nState = i < failed ? AttemptState::kFailed : AttemptState::kSucceeded;
            r.nResultCode = i < failed ? code : 0;
            ASSERT_EQ(m_history.HistoryEndAttempt(r, &cause), 0) << cause;
        }
    }

    std::string NoticeAt(int32_t position) {
        LaneContext lane;
        lane.nMode = MODE_UPGRADE;
        lane.bJournaled = true;
        lane.journal.nPosition = position;
        return JournalFailingPosition(lane);
    }

    test::TempFolder m_dir;
    history::SqliteHistory m_history{m_dir.Path() + "/history.sqlite"};
    std::unique_ptr<test::PlatformGuard> m_guard;
    int64_t m_clock = 1000;
};

TEST_F(FailingNoticeTest, SaidOnceWhileThePositionStandsOut) {
    Add(1, 20, 1);
    Add(4, 6, 0);
    EXPECT_EQ(NoticeAt(4), "");
    Add(4, 4, 4);
    EXPECT_EQ(NoticeAt(4),
              "Position 4: 4 of the last 10 upgrades failed with 1014: check its "
              "cable and hub port");
    Add(4, 1, 1);
    EXPECT_EQ(NoticeAt(4), "");
    // Ten good upgrades push the failures out of its window; new ones
    // bring the notice back.
    Add(4, 10, 0);
    EXPECT_EQ(NoticeAt(4), "");
    Add(4, 3, 3, 2001);
    EXPECT_EQ(NoticeAt(4).rfind("Position 4: 3 of the last 10 upgrades failed with 2001", 0), 0u);
}

TEST_F(FailingNoticeTest, NotForABenchAsBadEverywhere) {
    Add(1, 10, 4);
    Add(2, 10, 4);
    Add(4, 10, 4);
    EXPECT_EQ(NoticeAt(4), "");
    EXPECT_EQ(NoticeAt(1), "");
}

}  // namespace
}  // namespace pelmo
