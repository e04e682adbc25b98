// The upgrade history in the GUI: the box of interrupted upgrades after the
// login, the one notice of a history that cannot be written, and the
// History window with its filter and CSV export.
#include <gtest/gtest.h>

#include <QDateTime>

#include <sqlite3.h>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <QTest>
#include <QTimer>
#include <fstream>

#include "core/history/history_report.h"
#include "core/lane/lane_journal.h"
#include "gui/app/login_dialog.h"
#include "gui/app/main_frame.h"
#include "gui/app/tavrin_app.h"
#include "gui/history/history_dlg.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"
#include "platform/history/sqlite_history.h"
#include "tests/support/scripted_history.h"

namespace pelmo::gui {
namespace {

using history::SqliteHistory;
using test::GuiEnvironment;
using test::ModalDriver;

// The factory keeps a reference to env, so env must outlive the application that uses it. The
// callback it is handed is ignored.
PageServicesFactory Factory(GuiEnvironment& env) {
    return [&env](std::function<void()>) { return env.Services(); };
}

// Queued before InitInstance, which blocks in the login dialog. The scripted login library has no
// codes queued in these tests, so it accepts this name and password.
ModalDriver::Step LogIn() {
    return [](QWidget* modal) {
        auto* dlg = qobject_cast<CLoginDlg*>(modal);
        ASSERT_NE(dlg, nullptr);
        dlg->UserNameEdit()->setText(QStringLiteral("erin"));
        dlg->PasswordEdit()->setText(QStringLiteral("pw"));
        dlg->OkButton()->click();
    };
}

// A history file with a success, a failure and an attempt of a bench that
// lost power during the download.
class GuiHistoryTest : public ::testing::Test {
  protected:
    // Seeds the file through one SqliteHistory, changes the rows' owner directly in the database,
    // and then gives the platform a second object on the same file. The application therefore
    // meets the rows as something left behind by an earlier run.
    void SetUp() override {
        ResetLaneJournal();
        m_file = m_env.root + "/state/history.sqlite";
        SqliteHistory seed(m_file);
        std::string cause;
        ASSERT_EQ(seed.HistoryOpen(nullptr, &cause), 0) << cause;
        struct Row {
            const char* imei;
            AttemptState state;
            int code;
            const char* message;
        };
        const Row rows[] = {
            {"351234567890121", AttemptState::kSucceeded, 0, "[COM5] Upgrade finished"},
            {"351234567890122", AttemptState::kFailed, 10002, "[COM6] Target mode =QX55,..."},
            {"351234567890123", AttemptState::kRunning, 0, ""},
        };
        // Attempts start one minute apart, and a finished one ends when the next starts: the first
        // runs from 1765000000000 to 1765000060000, where the second begins.
        int64_t t = 1765000000000;
        for (const Row& row : rows) {
            AttemptRecord r;
            r.strCommand = "upgrade";
            r.strImei = row.imei;
            r.strCuRef = "QX71EU0100001";
            r.nComPort = 5;
            r.tStartMs = t;
            // Download is the last stage reached, one second after the start. The interrupted
            // attempt is later described by it as "interrupted during download".
            r.stages = {{LaneStage::kStart, t}, {LaneStage::kDownload, t + 1000}};
            t += 60000;
            ASSERT_EQ(seed.HistoryBeginAttempt(&r, &cause), 0) << cause;
            // The running row gets no HistoryEndAttempt, just as when a bench stops midway, so it
            // stays open in the file.
            if (row.state == AttemptState::kRunning) continue;
            r.nState = row.state;
            r.nResultCode = row.code;
            r.strResultMessage = row.message;
            r.tEndMs = t;
            ASSERT_EQ(seed.HistoryEndAttempt(r, &cause), 0) << cause;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
        // The rows were written in this boot, where an open attempt could still be running. Under
        // another boot's name, the open one counts as interrupted. The update covers all three
        // rows, but the two finished ones keep their results.
        ASSERT_EQ(sqlite3_exec(db, "UPDATE attempt SET owner_boot = 'an-earlier-boot'", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);

        m_history = std::make_unique<SqliteHistory>(m_file);
        m_env.platform.history = m_history.get();
        InstallPlatform(m_env.platform);
    }
    // m_history is destroyed before m_env, so the platform lets go of it here first. The journal
    // is reset at both ends of a test so that no entries carry over to the next.
    void TearDown() override {
        m_env.platform.history = nullptr;
        InstallPlatform(m_env.platform);
        ResetLaneJournal();
    }

    GuiEnvironment m_env;
    std::string m_file;
    std::unique_ptr<SqliteHistory> m_history;
};

TEST_F(GuiHistoryTest, LoginListsInterruptedUpgradesAndTheWindowFiltersAndExports) {
    CTavrinApp app(Factory(m_env), nullptr);
    ModalDriver driver;
    driver.Then(LogIn());
    ASSERT_TRUE(app.InitInstance());
    // One box, naming the handset and its port.
    const std::vector<std::string> boxes = m_env.prompt.Messages();
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
    EXPECT_NE(boxes[0].find("IMEI 351234567890123 on COM5: interrupted during download"),
              std::string::npos)
        << boxes[0];
    EXPECT_NE(boxes[0].find("must be upgraded again"), std::string::npos);
    CMainFrame* frame = app.MainWindow();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->HistoryAction()->text(), QStringLiteral("&History..."));

    CHistoryDlg dlg;
    dlg.show();
    QTableWidget* table = dlg.Table();
    ASSERT_TRUE(test::WaitFor([&] { return !dlg.IsLoading(); }));
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(dlg.StatusText()->text(), QStringLiteral("3 attempts"));
    auto cell = [&](int row, const char* header) {
        for (int c = 0; c < table->columnCount(); ++c) {
            if (table->horizontalHeaderItem(c)->text() == QLatin1String(header)) {
                return table->item(row, c);
            }
        }
        ADD_FAILURE() << "no column " << header;
        return static_cast<QTableWidgetItem*>(nullptr);
    };
    EXPECT_EQ(cell(0, "Result")->text(), QStringLiteral("succeeded"));
    EXPECT_EQ(cell(1, "Result")->text(), QStringLiteral("failed (10002)"));
    EXPECT_EQ(cell(1, "Result")->foreground().color(), QColor(192, 0, 0));
    EXPECT_EQ(cell(2, "Result")->text(), QStringLiteral("interrupted during download"));
    EXPECT_EQ(cell(1, "Port")->text(), QStringLiteral("COM5"));
    EXPECT_NE(cell(0, "IMEI")->toolTip().indexOf(QStringLiteral("download")), -1);
    // Local time as the bench's clock shows it; a long message is cut in
    // its cell and whole in its tip.
    const QDateTime started =
        QDateTime::fromString(cell(0, "Started")->text(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(started.isValid()) << cell(0, "Started")->text().toStdString();
    EXPECT_EQ(started.toMSecsSinceEpoch() / 1000, dlg.Attempts()[0].tStartMs / 1000);
    EXPECT_EQ(table->textElideMode(), Qt::ElideRight);
    EXPECT_EQ(cell(1, "Message")->toolTip(), cell(1, "Message")->text());
    test::SaveScreenshot(&dlg, QStringLiteral("history"));

    // Every column sorts; numbers as numbers.
    EXPECT_TRUE(table->isSortingEnabled());
    table->sortByColumn(table->columnCount() - 1 - 1, Qt::DescendingOrder);  // MB/s
    for (int row = 1; row < table->rowCount(); ++row)
        EXPECT_GE(cell(row - 1, "MB/s")->text().toDouble(), cell(row, "MB/s")->text().toDouble());
    table->sortByColumn(0, Qt::AscendingOrder);
    EXPECT_EQ(cell(0, "Result")->text(), QStringLiteral("succeeded"));

    struct Filter {
        const char* imei;
        const char* since;
        bool failedOnly;
        int rows;  // -1: refused
    };
    const Filter filters[] = {
        {"351234567890122", "", false, 1},
        {"7890122", "", false, 1},  // the last digits, as a label shows them
        {"", "", true, 2},
        {"", "2999-01-01", false, 0},
        {"35x", "", false, -1},
        {"", "last week", false, -1},
    };
    for (const Filter& f : filters) {
        SCOPED_TRACE(std::string(f.imei) + "|" + f.since);
        dlg.ImeiEdit()->setText(QString::fromLatin1(f.imei));
        dlg.SinceEdit()->setText(QString::fromLatin1(f.since));
        dlg.FailedOnlyBox()->setChecked(f.failedOnly);
        dlg.SearchButton()->click();
        ASSERT_TRUE(test::WaitFor([&] { return !dlg.IsLoading(); }));
        if (f.rows < 0) {
            // The last answer stays; the status says what is wrong.
            EXPECT_TRUE(dlg.StatusText()->text().startsWith(
                QString::fromLatin1(f.imei[0] != '\0' ? "IMEI" : "Since")))
                << dlg.StatusText()->text().toStdString();
            continue;
        }
        EXPECT_EQ(table->rowCount(), f.rows);
        EXPECT_EQ(dlg.StatusText()->text(), f.rows == 1
                                                ? QStringLiteral("1 attempt")
                                                : QStringLiteral("%1 attempts").arg(f.rows));
        EXPECT_EQ(dlg.ExportButton()->isEnabled(), f.rows > 0);
    }

    dlg.ImeiEdit()->clear();
    dlg.SinceEdit()->clear();
    dlg.FailedOnlyBox()->setChecked(false);
    ASSERT_TRUE(dlg.Refresh());
    ASSERT_TRUE(test::WaitFor([&] { return !dlg.IsLoading(); }));
    EXPECT_EQ(dlg.LastStatus(), 0);
    const QString csvPath = QString::fromStdString(m_env.root + "/export.csv");
    QString error;
    ASSERT_TRUE(dlg.ExportCsvTo(csvPath, &error)) << error.toStdString();
    QFile csv(csvPath);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().toStdString(), HistoryCsv(dlg.Attempts()));
    EXPECT_FALSE(
        dlg.ExportCsvTo(QString::fromStdString(m_env.root + "/no/such/folder/x.csv"), &error));
    EXPECT_FALSE(error.isEmpty());
    app.ExitInstance();
}

// A regular file stands where the path needs a folder, so the history cannot be opened whatever
// rights the test runs with. The login must still succeed and the main window must stay usable.
TEST_F(GuiHistoryTest, HistoryThatCannotBeOpenedIsShownOnceAndTheToolGoesOn) {
    std::ofstream(m_env.root + "/blocked") << "x";
    SqliteHistory blocked(m_env.root + "/blocked/history.sqlite");
    m_env.platform.history = &blocked;
    InstallPlatform(m_env.platform);

    CTavrinApp app(Factory(m_env), nullptr);
    ModalDriver driver;
    driver.Then(LogIn());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame* frame = app.MainWindow();
    ASSERT_NE(frame, nullptr);
    QMessageBox* box = nullptr;
    // The notice is not modal, so InitInstance returns without waiting for it and ModalDriver does
    // not act on it. It is looked up by object name among the main window's children.
    ASSERT_TRUE(test::WaitFor([&] {
        box = frame->findChild<QMessageBox*>(QStringLiteral("historyFailure"));
        return box != nullptr && box->isVisible();
    }));
    EXPECT_NE(box->text().indexOf(QStringLiteral("cannot be written")), -1)
        << box->text().toStdString();
    EXPECT_FALSE(box->isModal());
    box->accept();
    // Shown once: no second box comes.
    test::WaitFor([] { return false; }, 300);
    int visible = 0;
    // The boxes are searched for again instead of using `box`, which may be gone after accept().
    for (QMessageBox* b : frame->findChildren<QMessageBox*>(QStringLiteral("historyFailure"))) {
        visible += b->isVisible() ? 1 : 0;
    }
    EXPECT_EQ(visible, 0);
    EXPECT_TRUE(frame->isVisible());
    app.ExitInstance();
    // `blocked` is a local and is destroyed before TearDown runs, so the platform must drop it
    // here.
    m_env.platform.history = nullptr;
    InstallPlatform(m_env.platform);
}

// A shared history whose server is away: a query waits (as a connection
// does for its timeout) until the test lets it answer with this bench's own
// attempts.
constexpr const char* kAwayCause =
    "postgresql://bench-server/pelmo: server away; only this bench's own attempts are shown";

// Status 1 together with an answer is the case between success and failure: there are rows to
// show, and the cause explains why they are not the full history.
void MakeAway(test::ScriptedHistory& history) {
    AttemptRecord own;
    own.strCommand = "upgrade";
    own.strImei = "351234567890121";
    own.nState = AttemptState::kSucceeded;
    history.answer = {own};
    history.status = 1;
    history.cause = kAwayCause;
}

// Uses a ScriptedHistory whose queries wait until Answer() is called, so a test decides how long a
// search stays under way.
class GuiHistoryServerAwayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeAway(m_history);
        m_env.platform.history = &m_history;
        InstallPlatform(m_env.platform);
    }
    // The order matters. Answer() releases a query that is still held, WaitForHistoryQueries()
    // would otherwise wait for it in vain, and the event loop then delivers what was posted. After
    // that the platform can let go of m_history.
    void TearDown() override {
        m_history.Answer();
        WaitForHistoryQueries();
        QCoreApplication::processEvents();
        m_env.platform.history = nullptr;
        InstallPlatform(m_env.platform);
    }

    GuiEnvironment m_env;
    test::ScriptedHistory m_history;
};

TEST_F(GuiHistoryServerAwayTest, TheWindowStaysResponsiveWhileTheQueryWaitsAndShowsTheAnswer) {
    CHistoryDlg dlg;
    dlg.show();
    // Asked() == 1 means the query has reached the history and is held there, so the loading state
    // below can be checked without a race.
    ASSERT_TRUE(test::WaitFor([&] { return m_history.Asked() == 1; }));
    EXPECT_TRUE(dlg.IsLoading());
    EXPECT_EQ(dlg.StatusText()->text(), QStringLiteral("Searching the history..."));
    EXPECT_FALSE(dlg.ExportButton()->isEnabled());
    // The event loop turns while the query waits: a timer fires and typing
    // reaches the filter.
    bool fired = false;
    QTimer::singleShot(0, &dlg, [&] { fired = true; });
    ASSERT_TRUE(test::WaitFor([&] { return fired; }));
    QTest::keyClicks(dlg.ImeiEdit(), QStringLiteral("3512"));
    EXPECT_EQ(dlg.ImeiEdit()->text(), QStringLiteral("3512"));
    EXPECT_TRUE(dlg.IsLoading());

    m_history.Answer();
    ASSERT_TRUE(test::WaitFor([&] { return !dlg.IsLoading(); }));
    // Status 1 is not treated as a failure: the cause goes into the status line, while the row is
    // shown and can be exported.
    EXPECT_EQ(dlg.LastStatus(), 1);
    EXPECT_EQ(dlg.StatusText()->text(), QString::fromLatin1(kAwayCause));
    ASSERT_EQ(dlg.Table()->rowCount(), 1);
    EXPECT_TRUE(dlg.ExportButton()->isEnabled());
}

// Covers two overlaps: a second search started while the first is still held, and a window
// destroyed while its query is held.
TEST_F(GuiHistoryServerAwayTest, ANewerSearchWinsAndClosingDuringAQueryIsSafe) {
    auto dlg = std::make_unique<CHistoryDlg>();
    dlg->show();
    ASSERT_TRUE(test::WaitFor([&] { return m_history.Asked() == 1; }));
    dlg->FailedOnlyBox()->setChecked(true);
    dlg->SearchButton()->click();
    // The count reaches 2 before anything is answered, so the second search does not queue behind
    // the first. Answer() then releases both, in whatever order they finish.
    ASSERT_TRUE(test::WaitFor([&] { return m_history.Asked() == 2; }));
    m_history.Answer();
    ASSERT_TRUE(test::WaitFor([&] { return !dlg->IsLoading(); }));
    test::WaitFor([] { return false; }, 100);  // the older answer, if any came late
    // Both queries get the same one-row answer, so a second row would mean that the older result
    // was added to the newer one.
    EXPECT_EQ(dlg->Table()->rowCount(), 1);

    // A query under way when the window closes finds no window.
    test::ScriptedHistory stillAway;
    // m_history has already been answered, so a fresh one is used to hold the next query.
    MakeAway(stillAway);
    m_env.platform.history = &stillAway;
    InstallPlatform(m_env.platform);
    dlg->SearchButton()->click();
    ASSERT_TRUE(test::WaitFor([&] { return stillAway.Asked() == 1; }));
    // The window goes while its query is still held. The query is then released and finished, and
    // the events are run so that a result posted for the old window would be handled here, inside
    // the test.
    dlg.reset();
    stillAway.Answer();
    WaitForHistoryQueries();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    // stillAway is about to go out of scope. Its query has ended, so the platform can return to
    // the history that TearDown expects.
    m_env.platform.history = &m_history;
    InstallPlatform(m_env.platform);
}

}  // namespace
}  // namespace pelmo::gui
