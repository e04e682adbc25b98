// The Station window over today's history, and the Bench positions window
// relabelling and forgetting what the file holds.
#include <gtest/gtest.h>

#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <fstream>

#include "core/history/history_report.h"
#include "core/lane/lane_journal.h"
#include "gui/station/bench_positions_dlg.h"
#include "gui/station/station_dlg.h"
#include "gui_test_support.h"
#include "platform/history/sqlite_history.h"

namespace pelmo::gui {
namespace {

using history::SqliteHistory;

// Feeds the Station and Bench positions windows with real files and checks what they show and
// save. SetUp opens an SQLite history, writes four upgrade attempts of today into it and installs
// it in the platform, where the station window finds it. That window loads in the background, so a
// test waits for IsLoading to turn false before it reads the charts. TearDown waits for running
// queries before it takes the history away. The bench window works on a settings file instead,
// which the second test reads back.
class GuiStationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLaneJournal();
        m_history = std::make_unique<SqliteHistory>(m_env.root + "/state/history.sqlite");
        std::string cause;
        ASSERT_EQ(m_history->HistoryOpen(nullptr, &cause), 0) << cause;
        // Position 1: two handsets upgraded at once; position 2: one that
        // needed a second attempt.
        const struct {
            int position;
            const char* imei;
            AttemptState state;
        } rows[] = {
            {1, "351", AttemptState::kSucceeded},
            {2, "352", AttemptState::kFailed},
            {2, "352", AttemptState::kSucceeded},
            {1, "353", AttemptState::kSucceeded},
        };
        // The first attempt starts at 00:01 and the others follow minute by minute, the fourth
        // ending at 00:05, so all of them count in hour 0 of today.
        int64_t t = QDateTime(QDate::currentDate(), QTime(0, 1)).toMSecsSinceEpoch();
        for (const auto& row : rows) {
            AttemptRecord r;
            r.strCommand = "upgrade";
            r.strImei = row.imei;
            r.nPosition = row.position;
            r.tStartMs = t;
            // The record goes in by pointer and the same one is then completed and passed to
            // HistoryEndAttempt, so the end belongs to the attempt just begun.
            ASSERT_EQ(m_history->HistoryBeginAttempt(&r, &cause), 0) << cause;
            r.nState = row.state;
            r.nResultCode = row.state == AttemptState::kFailed ? 1014 : 0;
            // Moves t on by one minute and takes it as the end, which is also the next row's
            // start.
            r.tEndMs = t += 60000;
            ASSERT_EQ(m_history->HistoryEndAttempt(r, &cause), 0) << cause;
        }
        m_env.platform.history = m_history.get();
        InstallPlatform(m_env.platform);
    }
    void TearDown() override {
        // Queries still running use the history, so they must finish before it is detached here
        // and destroyed with the fixture.
        WaitForHistoryQueries();
        m_env.platform.history = nullptr;
        InstallPlatform(m_env.platform);
        ResetLaneJournal();
    }

    // Declared before the history, so the history is closed before the environment that holds its
    // folder is torn down.
    test::GuiEnvironment m_env;
    std::unique_ptr<SqliteHistory> m_history;
};

TEST_F(GuiStationTest, ChartsShowYieldPerPositionAndUpgradesPerHourAndFollowTheHistory) {
    CStationDlg dlg;
    dlg.show();
    ASSERT_TRUE(test::WaitFor([&] { return !dlg.IsLoading(); }));
    EXPECT_TRUE(dlg.RefreshTimer()->isActive());
    EXPECT_EQ(dlg.BenchBox()->count(), 1);
    ASSERT_EQ(dlg.YieldShown().size(), 2u);
    EXPECT_EQ(dlg.YieldShown()[0], (std::pair<std::string, double>{"1", 100.0}));
    // Yield counts first attempts: handset 352 failed at first, so position 2 stays at 0 although
    // the second attempt succeeded. Position 1 has two handsets good at once, hence 100.
    EXPECT_EQ(dlg.YieldShown()[1], (std::pair<std::string, double>{"2", 0.0}));
    ASSERT_EQ(dlg.HoursShown().size(), 24u);
    // Three of the four attempts succeeded; the failed one is not counted as an upgrade.
    EXPECT_EQ(dlg.HoursShown()[0], 3);
    auto* series = qobject_cast<QBarSeries*>(dlg.YieldChart()->series().value(0));
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(series->barSets().size(), 1);
    EXPECT_EQ(series->barSets()[0]->at(0), 100.0);
    EXPECT_NE(dlg.SummaryText()->text().indexOf(QStringLiteral("4 attempts, 3 succeeded")), -1)
        << dlg.SummaryText()->text().toStdString();
    // The charts lay their axes out on posted events.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    test::SaveScreenshot(&dlg, QStringLiteral("station"));

    // A new upgrade shows at the next refresh.
    AttemptRecord r;
    r.strCommand = "upgrade";
    r.strImei = "354";
    r.nPosition = 2;
    // 00:20 is still in hour 0, so this upgrade raises the same bar, from 3 to 4.
    r.tStartMs = QDateTime(QDate::currentDate(), QTime(0, 20)).toMSecsSinceEpoch();
    std::string cause;
    ASSERT_EQ(m_history->HistoryBeginAttempt(&r, &cause), 0) << cause;
    r.nState = AttemptState::kSucceeded;
    r.tEndMs = r.tStartMs + 60000;
    ASSERT_EQ(m_history->HistoryEndAttempt(r, &cause), 0) << cause;
    dlg.Refresh();
    ASSERT_TRUE(test::WaitFor([&] { return !dlg.IsLoading(); }));
    EXPECT_EQ(dlg.HoursShown()[0], 4);
    // Position 2 now has two handsets, one of them good at the first attempt: 1 of 2 is 50.
    EXPECT_EQ(dlg.YieldShown()[1], (std::pair<std::string, double>{"2", 50.0}));
}

TEST_F(GuiStationTest, BenchPositionsAreRelabelledAndForgottenInTheirFile) {
    const std::string path = m_env.root + "/settings/bench-positions.ini";
    BenchPositions positions;
    positions.Learn(1, {"1-1.1", "2-1.1"}, false);
    positions.Learn(2, {"1-1.2"}, false);
    std::string error;
    ASSERT_TRUE(SaveBenchPositionsFile(path, positions, &error)) << error;

    CBenchPositionsDlg dlg(path);
    ASSERT_EQ(dlg.Table()->rowCount(), 2);
    EXPECT_EQ(dlg.Table()->item(0, 2)->text(), QStringLiteral("1-1.1 2-1.1"));
    // A label with a control character is refused; the label read back below is the later one.
    EXPECT_FALSE(dlg.Relabel(1, QStringLiteral("bad\x01label")));
    ASSERT_TRUE(dlg.Relabel(1, QStringLiteral("left hub 1")));
    ASSERT_TRUE(dlg.Forget(2));
    BenchPositions read;
    ASSERT_TRUE(LoadBenchPositionsFile(path, &read, &error)) << error;
    ASSERT_EQ(read.positions.size(), 1u);
    EXPECT_EQ(read.positions[0].strLabel, "left hub 1");
    // The lanes use what was saved.
    EXPECT_EQ(LocationsSharingPosition("2-1.1"), (std::vector<std::string>{"1-1.1", "2-1.1"}));
    // The installed positions are global, so they are emptied for the tests that follow.
    InstallBenchPositions({});

    // A file that cannot be read is shown so and never written over.
    std::ofstream(path, std::ios::trunc) << "[Position x]\n";
    CBenchPositionsDlg broken(path);
    EXPECT_NE(broken.StatusText()->text().indexOf(QStringLiteral("cannot be read")), -1);
    EXPECT_FALSE(broken.LearnButton()->isEnabled());
    EXPECT_FALSE(broken.Forget(1));
}

}  // namespace
}  // namespace pelmo::gui
