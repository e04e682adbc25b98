// The upgrade journal as real lanes write it: the rows of a success and of
// failures, a journal that cannot be written, and a handset whose last
// upgrade was interrupted coming back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/lane/lane_figures.h"
#include "core/lane/lane_journal.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/history/history_report.h"
#include "core/platform_api/clock.h"
#include "lane_world.h"
#include "platform/history/sqlite_history.h"

namespace pelmo::test {
namespace {

constexpr const char* kImei1 = "351234567890121";
constexpr const char* kImei2 = "351234567890122";
constexpr const char* kImei3 = "351234567890123";

using history::SqliteHistory;

// Passes everything on to a real history, but fails every stage change
// from the `failFrom`-th on, as a full disk would.
class FaultyHistory : public UpgradeHistory {
  public:
    FaultyHistory(UpgradeHistory* real, int failFrom) : m_real(real), m_failFrom(failFrom) {}
    int HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) override {
        return m_real->HistoryOpen(interrupted, cause);
    }
    int HistoryBeginAttempt(AttemptRecord* record, std::string* cause) override {
        return m_real->HistoryBeginAttempt(record, cause);
    }
    int HistoryStageChange(const AttemptRecord& record, bool durable, std::string* cause) override {
        if (++m_changes >= m_failFrom) {
            *cause = "database or disk is full";
            return 1;
        }
        return m_real->HistoryStageChange(record, durable, cause);
    }
    int HistoryEndAttempt(const AttemptRecord& record, std::string* cause) override {
        return m_real->HistoryEndAttempt(record, cause);
    }
    int HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                     std::string* cause) override {
        return m_real->HistoryQuery(filter, out, cause);
    }
    int HistoryLastUpgrade(const std::string& imei, int64_t exceptId, AttemptRecord* last,
                           bool* found, std::string* cause) override {
        return m_real->HistoryLastUpgrade(imei, exceptId, last, found, cause);
    }
    std::string HistoryDescription() override { return m_real->HistoryDescription(); }

  private:
    UpgradeHistory* m_real;
    const int m_failFrom;
    std::atomic<int> m_changes{0};
};

// Passes the time on to a real clock and notes, for every pause a lane
// takes to its end, the status the lane showed meanwhile (a lane's status is
// written by the lane alone while it runs).
class PauseNotingClock : public Clock {
  public:
    explicit PauseNotingClock(Clock* real) : m_real(real) {}
    int64_t Now() override { return m_real->Now(); }
    int64_t NowMs() override { return m_real->NowMs(); }
    std::tm LocalTime(int64_t t) override { return m_real->LocalTime(t); }
    void SleepMs(int64_t ms) override {
        const std::string shown = LaneStatus();
        m_real->SleepMs(ms);
        Note(shown, ms);
    }
    void SleepMsUntil(int64_t ms, const std::function<bool()>& done) override {
        const std::string shown = LaneStatus();
        m_real->SleepMsUntil(ms, done);
        if (!done()) Note(shown, ms);
    }
    // Milliseconds lane n paused showing `text`.
    int64_t PausedShowing(int n, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_paused.find({n, text});
        return it == m_paused.end() ? 0 : it->second;
    }

  private:
    static std::string LaneStatus() {
        const int n = LaneWorld::LaneOfThisThread();
        return n < 0 ? std::string() : LaneAt(n).strStatus.Get();
    }
    void Note(const std::string& shown, int64_t ms) {
        const int n = LaneWorld::LaneOfThisThread();
        if (n < 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused[{n, shown}] += ms;
    }

    Clock* m_real;
    mutable std::mutex m_mutex;
    std::map<std::pair<int, std::string>, int64_t> m_paused;
};

class JournalLaneTest : public LaneWorld {
  protected:
    void SetUp() override {
        LaneWorld::SetUp();
        if (HasFatalFailure()) return;
        BuildLocalPackage();
        ResetLaneJournal();
        m_history = std::make_unique<SqliteHistory>(File());
    }
    void TearDown() override {
        // The lanes end before their journal goes, which closes its file.
        StopAllLanesAndJoin();
        m_platform.history = nullptr;
        InstallPlatform(m_platform);
        m_history.reset();
        LaneWorld::TearDown();
        ResetLaneJournal();
    }
    std::string File() const { return m_root + "state/history.sqlite"; }

    // Installs `history` and opens it as a front end does at start.
    bool Use(UpgradeHistory* history, std::vector<AttemptRecord>* interrupted = nullptr) {
        m_platform.history = history;
        InstallPlatform(m_platform);
        std::vector<AttemptRecord> ignored;
        return OpenUpgradeHistory(interrupted != nullptr ? interrupted : &ignored);
    }

    std::vector<AttemptRecord> Rows() {
        std::vector<AttemptRecord> rows;
        std::string cause;
        EXPECT_EQ(m_history->HistoryQuery({}, &rows, &cause), 0) << cause;
        return rows;
    }

    static std::vector<LaneStage> StagesOf(const AttemptRecord& r) {
        std::vector<LaneStage> stages;
        for (const StageMark& m : r.stages) stages.push_back(m.nStage);
        return stages;
    }

    std::unique_ptr<SqliteHistory> m_history;
};

TEST_F(JournalLaneTest, EveryAttemptLeavesTheRowOfWhatItDid) {
    ASSERT_TRUE(Use(m_history.get()));
    sim::HandsetProfile unplugged = Profile(kRefA, kImei3);
    unplugged.faults.unplugAfterBytes = 150000;  // inside the ANDROID image
    const uint16_t ports[] = {
        PlugFor(0, Profile(kRefA, kImei1)),
        PlugFor(1, Profile("QX55EU0100001", kImei2)),  // another model
        PlugFor(2, unplugged),
    };
    StartLanes({0, 1, 2}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 0) << ::testing::PrintToString(Boxes());
    ASSERT_EQ(Result(1), 3);
    ASSERT_EQ(Result(2), 3);

    std::vector<AttemptRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    std::sort(rows.begin(), rows.end(),
              [](const AttemptRecord& a, const AttemptRecord& b) { return a.nSlot < b.nSlot; });
    uint64_t setBytes = 0;
    for (const PackageImage& image : LocalImages(kRefA)) setBytes += image.bytes.size();

    using S = LaneStage;
    const std::vector<S> upTo = {S::kStart,         S::kPortDiscovery,   S::kConnect,
                                 S::kIdentification, S::kImageLoading,   S::kFormat,
                                 S::kHighSpeedSwitch, S::kDownload,      S::kInfoBlockWrite,
                                 S::kNckRecord,      S::kRestart};
    struct Expected {
        AttemptState state;
        int code;
        size_t stages;  // how many of upTo it reached
        const char* imei;
        const char* cuRef;
    };
    const Expected expected[] = {
        {AttemptState::kSucceeded, 0, upTo.size(), kImei1, kRefA},
        {AttemptState::kFailed, 10002, 4, kImei2, "QX55EU0100001"},
        {AttemptState::kFailed, -1, 8, kImei3, kRefA},
    };
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("slot " + std::to_string(n));
        const AttemptRecord& r = rows[n];
        const Expected& e = expected[n];
        EXPECT_EQ(r.strCommand, "upgrade");
        EXPECT_EQ(r.nComPort, ports[n]);
        EXPECT_EQ(r.strImei, e.imei);
        EXPECT_EQ(r.strCuRef, e.cuRef);
        // Where and what the handset is, as the lane learnt it.
        EXPECT_EQ(r.strUsbLocation, Handset(n).State().location);
        EXPECT_EQ(r.strChipId.size(), 32u) << r.strChipId;
        EXPECT_EQ(r.strVersionBefore, "0000000");
        EXPECT_EQ(r.strUser, "tech");
        EXPECT_EQ(r.strSource, "local package");
        EXPECT_EQ(r.nState, e.state);
        if (e.code >= 0) {
            EXPECT_EQ(r.nResultCode, e.code);
        }
        EXPECT_NE(r.nResultCode == 0, e.state != AttemptState::kSucceeded);
        EXPECT_NE(r.tEndMs, 0);
        EXPECT_GE(r.tEndMs, r.tStartMs);
        EXPECT_EQ(StagesOf(r), std::vector<S>(upTo.begin(), upTo.begin() + e.stages));
        for (size_t i = 1; i < r.stages.size(); ++i) {
            EXPECT_GE(r.stages[i].tReachedMs, r.stages[i - 1].tReachedMs);
        }
        // The row's message is the lane's final box.
        const std::vector<std::string> boxes = Boxes();
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), r.strResultMessage), boxes.end())
            << r.strResultMessage;
    }
    const AttemptRecord& ok = rows[0];
    EXPECT_EQ(ok.strVersionAfter, "0011231");
    EXPECT_EQ(ok.nBytesWritten, setBytes);
    EXPECT_GT(ok.fAverageMBps, 0);
    // The same attempt has the same figures in the history as on the page
    // and in pelmo-cli's report (the store keeps the speed to 0.001 MB/s).
    for (int n : {0, 2}) {
        const LaneFigures figures = LaneFiguresOf(n);
        EXPECT_EQ(rows[n].nBytesWritten, figures.nBytesSent) << n;
        EXPECT_NEAR(rows[n].fAverageMBps, figures.dAverageSpeed, 0.0005) << n;
    }
    EXPECT_TRUE(ok.bNckWritten);
    EXPECT_EQ(ok.strNckFile.rfind(m_root + "tool/../output/", 0), 0u) << ok.strNckFile;
    EXPECT_EQ(ok.nNckOffset, 0);

    EXPECT_EQ(rows[1].strVersionAfter, "");
    EXPECT_FALSE(rows[1].bNckWritten);
    EXPECT_EQ(rows[1].nBytesWritten, 0u);
    // What reached the handset before it went.
    EXPECT_GT(rows[2].nBytesWritten, 0u);
    EXPECT_LT(rows[2].nBytesWritten, setBytes);
    EXPECT_FALSE(rows[2].bNckWritten);
    EXPECT_EQ(TakeHistoryFailure(), "");
}

TEST_F(JournalLaneTest, StopWhileWaitingForTheHandsetIsAStoppedAttempt) {
    ASSERT_TRUE(Use(m_history.get()));
    StopWhenStatus(0, "Please");
    StartLanes({0}, MODE_UPGRADE);
    WaitLanes();
    ASSERT_EQ(Result(0), 3);
    std::vector<AttemptRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].nState, AttemptState::kStopped);
    // The stages end with 10002, a model mismatch's code: the row says
    // stopped, never the mismatch, and so does the page.
    EXPECT_EQ(rows[0].nResultCode, 10002);
    EXPECT_EQ(rows[0].strResultMessage, "Stopped");
    EXPECT_EQ(AttemptResultText(rows[0]), "stopped");
    EXPECT_EQ(LaneFiguresOf(0).eOutcome, LaneOutcome::kStopped);
    EXPECT_TRUE(Boxes().empty()) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(StagesOf(rows[0]), (std::vector<LaneStage>{LaneStage::kStart,
                                                          LaneStage::kPortDiscovery}));
    EXPECT_EQ(rows[0].strImei, "");
    EXPECT_NE(rows[0].tEndMs, 0);
}

TEST_F(JournalLaneTest, JournalThatCannotBeWrittenNeverStopsALane) {
    struct Case {
        const char* name;
        bool opens;
    };
    for (const Case& c : {Case{"cannot be opened", false}, Case{"fails on writes", true}}) {
        SCOPED_TRACE(c.name);
        ResetLaneJournal();
        // A file where the state folder should be; or a disk that fills.
        std::unique_ptr<UpgradeHistory> blocked;
        std::unique_ptr<FaultyHistory> faulty;
        UpgradeHistory* history = nullptr;
        if (!c.opens) {
            m_dir.Write("blocked", "x");
            blocked = std::make_unique<SqliteHistory>(m_dir.Path() + "/blocked/history.sqlite");
            history = blocked.get();
        } else {
            faulty = std::make_unique<FaultyHistory>(m_history.get(), 2);
            history = faulty.get();
        }
        EXPECT_EQ(Use(history), c.opens);

        const int n = c.opens ? 1 : 0;
        PlugFor(n, Profile(kRefA, c.opens ? kImei2 : kImei1));
        StartLanes({n}, MODE_UPGRADE);
        WaitLanes();
        EXPECT_EQ(Result(n), 0) << ::testing::PrintToString(Boxes());
        EXPECT_EQ(LaneAt(n).strStatus.Get(), "Upgrade finished!");

        // Logged at every failure, told once.
        const std::string told = TakeHistoryFailure();
        EXPECT_NE(told.find("cannot be written"), std::string::npos) << told;
        EXPECT_NE(told.find(c.opens ? "database or disk is full" : "blocked"), std::string::npos)
            << told;
        EXPECT_EQ(TakeHistoryFailure(), "");
        EXPECT_GE(CountLines("upgrade history: "), c.opens ? 2u : 1u);
        // No box of the lane is about the journal.
        for (const std::string& box : Boxes()) EXPECT_EQ(box.find("history"), std::string::npos);
    }
}

TEST_F(JournalLaneTest, HandsetWhoseUpgradeWasInterruptedIsToldWhenSeenAgain) {
    std::string cause;
    {
        // A bench that lost power during the download: its attempt has no
        // end, and its boot is over.
        SqliteHistory before(File());
        ASSERT_EQ(before.HistoryOpen(nullptr, &cause), 0) << cause;
        AttemptRecord r;
        r.strCommand = "upgrade";
        r.strImei = kImei1;
        r.nComPort = 9;
        r.tStartMs = 1000;
        r.stages = {{LaneStage::kStart, 1000}, {LaneStage::kFormat, 2000},
                    {LaneStage::kDownload, 3000}};
        ASSERT_EQ(before.HistoryBeginAttempt(&r, &cause), 0) << cause;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE attempt SET owner_boot = 'an-earlier-boot'", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    std::vector<AttemptRecord> interrupted;
    ASSERT_TRUE(Use(m_history.get(), &interrupted));
    ASSERT_EQ(interrupted.size(), 1u);
    const std::string notice = InterruptedUpgradesText(interrupted);
    EXPECT_NE(notice.find(std::string("IMEI ") + kImei1 + " on COM9: interrupted during download"),
              std::string::npos)
        << notice;
    EXPECT_NE(notice.find("must be upgraded again"), std::string::npos) << notice;

    // The lanes' pauses show how long each text stayed.
    PauseNotingClock clock(m_platform.clock);
    Platform noting = m_platform;
    noting.clock = &clock;
    InstallPlatform(noting);
    PlugFor(0, Profile(kRefA, kImei1));
    PlugFor(1, Profile(kRefA, kImei2));
    StartLanes({0, 1}, MODE_GET_VERSION);
    WaitLanes();
    InstallPlatform(m_platform);
    ASSERT_EQ(Result(0), 0);
    ASSERT_EQ(Result(1), 0);
    const std::string told =
        "The last upgrade of this handset was interrupted during download; upgrade it again";
    // Long enough for the page, which shows a lane's status every 200 ms, to
    // show it and for the technician to read it, not replaced at once by the
    // lane's next step.
    EXPECT_GE(clock.PausedShowing(0, told), 1000) << ::testing::PrintToString(StatusesOf(0));
    EXPECT_EQ(CountLines(std::string("IMEI ") + kImei1 +
                         ": last upgrade (attempt 1, COM9) was interrupted during download"),
              1u);
    // The other handset has no such past.
    EXPECT_EQ(clock.PausedShowing(1, told), 0);
    const std::vector<std::string> other = StatusesOf(1);
    EXPECT_EQ(std::find(other.begin(), other.end(), told), other.end());
    EXPECT_EQ(CountLines("last upgrade (attempt"), 1u);
}

}  // namespace
}  // namespace pelmo::test
