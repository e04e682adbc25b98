// The figures a row shows of its lane: outcomes kept until the slot's next
// command, the download's speed and time left, and the lanes that write
// their handsets when the tool is asked to end.
#include "core/lane/lane_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/page/status_bar.h"
#include "core/platform_api/platform.h"
#include "tests/support/fake_clock.h"
#include "tests/support/platform_guard.h"

namespace pelmo {
namespace {

constexpr int64_t kStartMs = 1700000000000LL;
constexpr uint64_t kMB = 1048576;

// What the lanes told the monitoring, in order.
class RecordingMetrics : public LaneMetrics {
  public:
    void MetricsLaneStage(int lane, const char* stage) override {
        calls.push_back(std::to_string(lane) + " " + (stage != nullptr ? stage : "-"));
    }
    void MetricsAttemptEnded(const AttemptMetrics& attempt) override { ended.push_back(attempt); }
    std::vector<std::string> calls;
    std::vector<AttemptMetrics> ended;
};

class LaneFiguresTest : public testing::Test {
  protected:
    LaneFiguresTest() : m_guard(MakePlatform()) { ResetSlotTableForTests(); }
    ~LaneFiguresTest() override { ResetSlotTableForTests(); }

    Platform MakePlatform() {
        Platform p;
        p.clock = &clock;
        p.metrics = &metrics;
        return p;
    }

    // A download report of `sent` megabytes of `total` at `ms` after the start.
    void Report(int n, int64_t ms, double sent, double total) {
        clock.SetMs(kStartMs + ms);
        NoteDownloadProgress(LaneAt(n), static_cast<uint64_t>(sent * kMB),
                             static_cast<uint64_t>(total * kMB));
    }
    LaneFigures At(int n, int64_t ms) { return LaneFiguresAt(n, kStartMs + ms); }

    test::FakeClock clock{kStartMs};
    RecordingMetrics metrics;
    test::PlatformGuard m_guard;
};

TEST_F(LaneFiguresTest, SpeedCoversTheLastSecondsAndGivesTheTimeLeft) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, double>> reports;  // ms, megabytes sent of 100
        int64_t nowMs;
        const char* text;
        int64_t secondsLeft;
    };
    const Case cases[] = {
        {"nothing known in the first second", {{0, 0}, {500, 1}}, 900, "", -1},
        {"steady", {{0, 0}, {1000, 2}, {2000, 4}}, 2000, "2.00 MB/s, 0:48 left", 48},
        // 1 MB/s for ten seconds, then 3 MB/s: the speed is the recent one.
        {"faster lately",
         {{0, 0},
          {2000, 2},
          {4000, 4},
          {6000, 6},
          {8000, 8},
          {10000, 10},
          {11000, 13},
          {12000, 16},
          {13000, 19},
          {14000, 22},
          {15000, 25}},
         15000,
         "3.00 MB/s, 0:25 left",
         25},
        // Nothing moved for the whole window.
        {"stalled", {{0, 0}, {1000, 5}, {2000, 10}}, 9000, "0.00 MB/s", -1},
        {"every byte sent", {{0, 0}, {1000, 50}, {2000, 100}}, 2000, "50.00 MB/s, 0:00 left", 0},
        {"over an hour left", {{0, 0}, {2000, 0.046875}}, 2000, "0.02 MB/s, 1:11:05 left", 4265},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeginLaneFigures(3, 0, MODE_UPGRADE);
        for (const auto& [ms, sent] : c.reports) Report(3, ms, sent, 100);
        const LaneFigures f = At(3, c.nowMs);
        EXPECT_TRUE(f.bDownloading);
        EXPECT_EQ(LaneResultText(f), c.text);
        EXPECT_EQ(f.nSecondsLeft, c.secondsLeft);
        EXPECT_EQ(f.nBytesTotal, 100 * kMB);
    }
}

TEST_F(LaneFiguresTest, AverageSpansTheWholeDownloadAndTheEndClearsTheSpeed) {
    BeginLaneFigures(1, 0, MODE_UPGRADE);
    Report(1, 0, 0, 30);
    Report(1, 4000, 10, 30);   // 2.5 MB/s
    Report(1, 14000, 30, 30);  // then 2 MB/s
    NoteDownloadEnded(LaneAt(1));
    const LaneFigures f = At(1, 20000);
    EXPECT_FALSE(f.bDownloading);
    EXPECT_DOUBLE_EQ(f.dAverageSpeed, 30.0 / 14.0);
    EXPECT_EQ(f.nBytesSent, 30 * kMB);
    EXPECT_EQ(LaneResultText(f), "") << "no speed once the download ended";
}

TEST_F(LaneFiguresTest, OutcomesStayUntilTheNextCommand) {
    const int n = 2;
    BeginLaneFigures(n, 0, MODE_UPGRADE);
    EXPECT_EQ(LaneFiguresOf(n).eOutcome, LaneOutcome::kRunning);
    clock.Advance(192 * 1000);
    RecordLaneOutcome(LaneAt(n), 0, "");
    LaneFigures f = LaneFiguresOf(n);
    EXPECT_EQ(f.eOutcome, LaneOutcome::kDone);
    EXPECT_EQ(f.TotalSeconds(), 192);
    EXPECT_EQ(LaneResultText(f), "Done 00:03:12");

    // Stop on the idle row keeps what it shows.
    StopSlot(n);
    EXPECT_EQ(LaneResultText(LaneFiguresOf(n)), "Done 00:03:12");
    EXPECT_EQ(LaneAt(n).strStatus.Get(), "Ready");

    BeginLaneFigures(n, 0, MODE_UPGRADE);
    EXPECT_EQ(LaneResultText(LaneFiguresOf(n)), "") << "the next command clears it";
    clock.Advance(5000);
    RecordLaneOutcome(LaneAt(n), 1014, "ANDROID failed (Error code = 1014)");
    f = LaneFiguresOf(n);
    EXPECT_EQ(f.eOutcome, LaneOutcome::kFailed);
    EXPECT_EQ(f.nCode, 1014);
    EXPECT_EQ(f.strMessage, "ANDROID failed (Error code = 1014)");
    EXPECT_EQ(LaneResultText(f), "Failed (1014)");
    StopSlot(n);
    EXPECT_EQ(LaneResultText(LaneFiguresOf(n)), "Failed (1014)");
}

TEST_F(LaneFiguresTest, StopMakesARunningCommandStoppedUnlessItStillCompletes) {
    BeginLaneFigures(0, 0, MODE_UPGRADE);
    NoteLanePhase(LaneAt(0), LanePhase::kDownloading);
    Report(0, 0, 0, 10);
    StopLaneFigures(0);
    LaneFigures f = LaneFiguresOf(0);
    EXPECT_EQ(f.eOutcome, LaneOutcome::kStopped);
    EXPECT_EQ(f.ePhase, LanePhase::kDownloading) << "a Stop does not cut a write";
    EXPECT_EQ(LanesWritingHandsets(), std::vector<int>{0});
    EXPECT_FALSE(f.bDownloading);
    // The lane writes on: its bytes still count for the history and the
    // report, though it no longer shows as downloading.
    Report(0, 2000, 6, 10);
    f = LaneFiguresOf(0);
    EXPECT_EQ(f.nBytesSent, 6 * kMB);
    EXPECT_DOUBLE_EQ(f.dAverageSpeed, 3.0);
    EXPECT_FALSE(f.bDownloading);
    EXPECT_EQ(LaneResultText(f), "Stopped");
    // What the stop made the lane fail with is no failure of the handset.
    RecordLaneOutcome(LaneAt(0), 1014, "stopped before writing");
    EXPECT_EQ(LaneResultText(LaneFiguresOf(0)), "Stopped");
    EXPECT_TRUE(LanesWritingHandsets().empty()) << "the lane's end ends its phase";

    // A Stop does not cut a write: a lane that failed while writing failed.
    BeginLaneFigures(0, 0, MODE_UPGRADE);
    StopLaneFigures(0);
    RecordLaneOutcome(LaneAt(0), 4032, "the handset went away", true);
    EXPECT_EQ(LaneResultText(LaneFiguresOf(0)), "Failed (4032)");

    // A lane stopped while its final box was open had finished.
    BeginLaneFigures(0, 0, MODE_GET_VERSION);
    StopLaneFigures(0);
    RecordLaneOutcome(LaneAt(0), 0, "");
    f = LaneFiguresOf(0);
    EXPECT_EQ(f.eOutcome, LaneOutcome::kDone);
    EXPECT_EQ(f.nMode, MODE_GET_VERSION);
}

TEST_F(LaneFiguresTest, TheMonitoringSeesEachStageAndTheFinalOutcome) {
    struct Case {
        const char* name;
        bool stop;
        int32_t code;
        bool failedWhileWriting;
        const char* outcome;
    };
    const Case cases[] = {
        {"succeeded", false, 0, false, "succeeded"},
        {"failed", false, 1014, false, "failed"},
        {"stopped before writing", true, 1014, false, "stopped"},
        {"failed while writing after a Stop", true, 4032, true, "failed"},
        {"completed after a Stop", true, 0, false, "succeeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        metrics.calls.clear();
        metrics.ended.clear();
        BeginLaneFigures(3, 0, MODE_UPGRADE);
        NoteLaneStage(LaneAt(3), LaneStage::kPortDiscovery);
        NoteLaneStage(LaneAt(3), LaneStage::kDownload);
        Report(3, 0, 0, 10);
        Report(3, 42500, 6, 10);
        if (c.stop) StopLaneFigures(3);
        RecordLaneOutcome(LaneAt(3), c.code, "message", c.failedWhileWriting);
        EXPECT_EQ(LaneFiguresOf(3).eStage, LaneStage::kDownload);
        EXPECT_EQ(metrics.calls,
                  (std::vector<std::string>{"3 port discovery", "3 download", "3 -"}));
        ASSERT_EQ(metrics.ended.size(), 1u);
        EXPECT_EQ(metrics.ended[0].strOutcome, c.outcome);
        EXPECT_EQ(metrics.ended[0].nCode, c.code);
        EXPECT_EQ(metrics.ended[0].nBytesWritten, 6 * kMB);
        EXPECT_DOUBLE_EQ(metrics.ended[0].fSeconds, 42.5);
        clock.SetMs(kStartMs);
    }
}

// A stopped lane that is still winding down when the next command starts on
// its slot must not write its end into the new command's row.
TEST_F(LaneFiguresTest, AReplacedLaneLeavesTheNewCommandsFiguresAlone) {
    std::promise<void> releaseFirst;
    std::shared_future<void> released = releaseFirst.get_future().share();
    std::promise<void> firstRunning;
    std::atomic<bool> firstEnded{false};
    std::atomic<bool> firstOwnsItsRecord{true};
    ASSERT_TRUE(StartLane(4, MODE_UPGRADE, [&](int n) {
        NoteLanePhase(LaneAt(n), LanePhase::kDownloading);
        firstRunning.set_value();
        released.wait();
        LaneFigures own;
        firstOwnsItsRecord = OwnLaneFigures(LaneAt(n), &own);
        NoteDownloadProgress(LaneAt(n), 5, 10);
        RecordLaneOutcome(LaneAt(n), 2001, "from the first lane");
        EndLaneSlot(n, false, "Ready");
        firstEnded = true;
    }));
    firstRunning.get_future().wait();
    StopSlot(4);
    EXPECT_EQ(LaneFiguresOf(4).eOutcome, LaneOutcome::kStopped);

    std::promise<void> secondRan;
    std::promise<void> releaseSecond;
    std::shared_future<void> secondReleased = releaseSecond.get_future().share();
    ASSERT_TRUE(StartLane(4, MODE_UPGRADE, [&](int n) {
        secondRan.set_value();
        secondReleased.wait();
        RecordLaneOutcome(LaneAt(n), 0, "");
        EndLaneSlot(n, true, "Upgrade finished!");
    }));
    EXPECT_EQ(LaneFiguresOf(4).eOutcome, LaneOutcome::kRunning);
    releaseFirst.set_value();
    secondRan.get_future().wait();
    EXPECT_TRUE(firstEnded);
    LaneFigures f = LaneFiguresOf(4);
    EXPECT_EQ(f.eOutcome, LaneOutcome::kRunning) << "the first lane's end was ignored";
    EXPECT_FALSE(firstOwnsItsRecord) << "the first lane reads none of the new command's figures";
    EXPECT_FALSE(f.bDownloading);
    releaseSecond.set_value();
    StopAllLanesAndJoin();
    EXPECT_EQ(LaneFiguresOf(4).eOutcome, LaneOutcome::kDone);
}

TEST_F(LaneFiguresTest, ReadersCopyWhileALaneReports) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(StartLane(6, MODE_UPGRADE, [&](int n) {
        for (uint64_t i = 0; i <= 2000; ++i) {
            clock.Advance(10);
            NoteDownloadProgress(LaneAt(n), i * 4096, 2000 * 4096);
        }
        RecordLaneOutcome(LaneAt(n), 0, "");
        done = true;
    }));
    // At least one read, even when a busy machine runs the whole lane first.
    int reads = 0;
    do {
        const LaneFigures f = LaneFiguresOf(6);
        EXPECT_LE(f.nBytesSent, f.nBytesTotal);
        StatusBarSpeedText(clock.NowMs());
        ++reads;
    } while (!done);
    StopAllLanesAndJoin();
    EXPECT_EQ(LaneFiguresOf(6).eOutcome, LaneOutcome::kDone);
    EXPECT_GT(reads, 0);
}

TEST_F(LaneFiguresTest, StatusBarShowsTheTotalOfTheDownloadingLanes) {
    EXPECT_EQ(StatusBarSpeedText(kStartMs), "");
    BeginLaneFigures(0, 0, MODE_UPGRADE);
    BeginLaneFigures(5, 0, MODE_UPGRADE);
    BeginLaneFigures(7, 0, MODE_UPGRADE);
    Report(0, 0, 0, 100);
    Report(5, 0, 0, 100);
    Report(0, 2000, 3, 100);  // 1.5 MB/s
    Report(5, 2000, 4, 100);  // 2 MB/s
    EXPECT_EQ(StatusBarSpeedText(kStartMs + 2000), " 3.50 MB/s ");
    bool any = false;
    EXPECT_DOUBLE_EQ(TotalDownloadSpeed(kStartMs + 2000, &any), 3.5);
    EXPECT_TRUE(any);
    NoteDownloadEnded(LaneAt(0));
    NoteDownloadEnded(LaneAt(5));
    EXPECT_EQ(StatusBarSpeedText(kStartMs + 2000), "");
}

TEST_F(LaneFiguresTest, TheExitQuestionNamesEveryHandsetBeingWritten) {
    EXPECT_EQ(ExitWhileWritingQuestion(), "");
    const struct {
        int slot;
        uint16_t port;
        const char* cuRef;
        LanePhase phase;
    } lanes[] = {
        {0, 5, "QX71EU0100001", LanePhase::kFormatting},
        {1, 7, "", LanePhase::kDownloading},
        {2, 9, "QX71EU0300001", LanePhase::kOther},  // still identifying: nothing written
        {3, 11, "QX71EU0400001", LanePhase::kWritingInfoBlock},
    };
    for (const auto& lane : lanes) {
        LaneAt(lane.slot).nComPort = lane.port;
        LaneAt(lane.slot).strCuRef.Set(lane.cuRef);
        BeginLaneFigures(lane.slot, 0, MODE_UPGRADE);
        NoteLanePhase(LaneAt(lane.slot), lane.phase);
    }
    EXPECT_EQ(LanesWritingHandsets(), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(ExitWhileWritingQuestion(),
              "These handsets are being written:\n"
              "COM5 (QX71EU0100001) formatting\n"
              "COM7 downloading\n"
              "COM11 (QX71EU0400001) writing the information block\n"
              "The tool ends when they are written; one unplugged before is left half-written. "
              "Exit anyway?");

    RecordLaneOutcome(LaneAt(0), 1014, "");
    RecordLaneOutcome(LaneAt(1), 0, "");
    RecordLaneOutcome(LaneAt(3), 0, "");
    NoteLanePhase(LaneAt(2), LanePhase::kFormatting);
    StopLaneFigures(2);  // stopped, it still formats
    EXPECT_EQ(ExitWhileWritingQuestion(),
              "This handset is being written:\n"
              "COM9 (QX71EU0300001) formatting\n"
              "The tool ends when it is written; unplugged before, it is left half-written. "
              "Exit anyway?");
}

TEST(LaneFigureTexts, DurationsAndTimesLeft) {
    EXPECT_EQ(DurationText(0), "00:00:00");
    EXPECT_EQ(DurationText(90061), "25:01:01") << "a total does not wrap after a day";
    EXPECT_EQ(TimeLeftText(-3), "0:00");
    EXPECT_EQ(TimeLeftText(725), "12:05");
    EXPECT_EQ(TimeLeftText(3723), "1:02:03");
    EXPECT_EQ(SpeedText(12.345), "12.35 MB/s");
}

}  // namespace
}  // namespace pelmo
