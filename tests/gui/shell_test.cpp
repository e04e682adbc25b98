// The shell: login loop, Escape rule, main window, exit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QToolBar>
#include <fstream>
#include <memory>

#include "core/formats/package_manifest.h"
#include "core/lane/lane_figures.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "gui/app/login_dialog.h"
#include "gui/app/main_frame.h"
#include "gui/app/tavrin_app.h"
#include "gui/app/tavrin_view.h"
#include "gui/page/upgrade_dlg.h"
#include "gui/ui/label_static.h"
#include "gui/ui/port_list.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"

namespace pelmo::gui {
namespace {

using test::GuiEnvironment;
using test::ModalDriver;

// Takes the application through login, main window and exit, with the services that GuiEnvironment
// supplies. InitInstance stays inside the login dialog until it is answered, so a test first
// queues one ModalDriver step for each dialog it expects, and AsLogin checks that the window on
// top is the right one. What the login was asked is then read from env.login.calls, message texts
// from env.prompt, and saved values from SettingsText after ExitInstance. MainWindowTest shares a
// finished login among the tests of the menus, the exit question and the message pane.
CLoginDlg* AsLogin(QWidget* modal) {
    auto* dlg = qobject_cast<CLoginDlg*>(modal);
    EXPECT_NE(dlg, nullptr) << "expected the login dialog on top";
    return dlg;
}

// Types into the login dialog and presses OK.
ModalDriver::Step TypeAndOk(int server, const char* user, const char* password) {
    return [=](QWidget* modal) {
        CLoginDlg* dlg = AsLogin(modal);
        if (dlg == nullptr) return;
        dlg->ServerBox()->setCurrentIndex(server);
        dlg->UserNameEdit()->setText(QString::fromLatin1(user));
        dlg->PasswordEdit()->setText(QString::fromLatin1(password));
        dlg->OkButton()->click();
    };
}

// With another window on top, AsLogin records the failure and nothing is clicked.
ModalDriver::Step Quit() {
    return [](QWidget* modal) {
        if (CLoginDlg* dlg = AsLogin(modal)) dlg->QuitButton()->click();
    };
}

// The factory keeps a reference to env, so env has to outlive the application; the tests declare
// it first for that reason. The callback it is given is not used.
PageServicesFactory Factory(GuiEnvironment& env) {
    return [&env](std::function<void()>) { return env.Services(); };
}

TEST(Login, RightCredentialsOpenTheMainWindow) {
    GuiEnvironment env("[GENERAL]\nUserMode=5\nUserName=anne\n");
    CTavrinApp app(Factory(env), nullptr);
    ModalDriver driver;
    driver.Then([](QWidget* modal) {
        CLoginDlg* dlg = AsLogin(modal);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Login Pelmo"));
        EXPECT_EQ(dlg->ServerBox()->currentText(), QStringLiteral("France Server"));
        EXPECT_EQ(dlg->UserNameEdit()->text(), QStringLiteral("anne"));
        EXPECT_EQ(dlg->PasswordEdit()->echoMode(), QLineEdit::Password);
        dlg->PasswordEdit()->setText(QStringLiteral("s3cret"));
        test::SaveScreenshot(dlg, QStringLiteral("login"));
        dlg->OkButton()->click();
    });
    // Returns only after the queued step has pressed OK, so the checks below see a finished login.
    ASSERT_TRUE(app.InitInstance());
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(app.m_bLoggedIn, 1);
    ASSERT_EQ(env.login.calls.size(), 1u);
    EXPECT_EQ(env.login.calls[0].serverNumber, 5);
    // The position is the index in the server box, while the server number above is the value
    // UserMode also uses.
    EXPECT_EQ(env.login.calls[0].position, 1);
    EXPECT_EQ(env.login.calls[0].userName, "anne");
    EXPECT_EQ(env.login.calls[0].password, "s3cret");
    // The server account in the settings is not the name and password typed into the dialog; those
    // two go to the login call checked above.
    EXPECT_EQ(TheSettings().strServerUser.Get(), "hdt-account");
    EXPECT_EQ(TheSettings().strServerPassword.Get(), "hdt-secret");
    EXPECT_EQ(TheSettings().nServer.load(), 5);
    EXPECT_EQ(TheSettings().strUpgradeUrl.Get(),
              "https://fr.upgrade.test/SOFTWAREUPGRADE/SW_LIV/HDT/");
    EXPECT_EQ(TheSettings().nProductCount.load(), 1);

    CMainFrame* frame = app.MainWindow();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Pelmo for Ostrel 1.0.1 "));
    // It opens at its smallest size and may be made larger.
    EXPECT_EQ(frame->size(), frame->minimumSize());
    EXPECT_GT(frame->maximumSize().width(), frame->minimumSize().width());
    EXPECT_TRUE(frame->windowFlags() & Qt::WindowMaximizeButtonHint);
    // The page fits the view exactly.
    CUpgradeDlg* page = frame->View()->Page();
    EXPECT_TRUE(page->isVisible());
    // The page's last pixel, in the view's coordinates, must lie inside the view; a page too large
    // or pushed to the right or down would fail here.
    EXPECT_TRUE(
        frame->View()->rect().contains(page->mapTo(frame->View(), page->rect().bottomRight())));
    // Polled, because the text may come with a refresh after InitInstance has returned.
    EXPECT_TRUE(test::WaitFor([&] { return frame->Pane(1)->text() == QStringLiteral(" COM0 "); }));
    // One page, no tab header above it.
    for (QTabBar* tabs : frame->findChildren<QTabBar*>()) EXPECT_FALSE(tabs->isVisible());
    // "Use new port" fits beside "Current: " at the page's font.
    EXPECT_GE(page->PortLabel()->contentsRect().width(),
              page->PortLabel()->fontMetrics().horizontalAdvance(QStringLiteral("Use new port")));
    // Every button of the page is the style's height.
    for (QWidget* b :
         {static_cast<QWidget*>(page->GetVersionButton()),
          static_cast<QWidget*>(page->UpgradeButton()), static_cast<QWidget*>(page->StopButton())})
        EXPECT_EQ(b->height(), page->UpgradeButton()->sizeHint().height());
    // The first refresh lights step 1.
    EXPECT_TRUE(test::WaitFor([&] { return page->Caption(0)->TextColor() == QColor(255, 0, 0); }));
    test::SaveScreenshot(frame, QStringLiteral("main_window"));

    // The list's headings fit at the default size.
    PortList* list = page->List();
    QHeaderView* header = list->horizontalHeader();
    // A heading may have several lines and horizontalAdvance measures one, so the text is split
    // and the lines are measured one by one. Hidden columns have no width to check.
    for (int c = 0; c < list->columnCount(); ++c) {
        if (list->isColumnHidden(c)) continue;
        for (const QString& line : list->horizontalHeaderItem(c)->text().split('\n')) {
            EXPECT_GT(list->columnWidth(c), header->fontMetrics().horizontalAdvance(line))
                << line.toStdString();
        }
    }
    // A wider and taller window gives its room to the list; the status
    // column takes the width, and the status line and progress bar follow.
    const int statusWidth = list->columnWidth(kColumnStatus);
    const int comPortWidth = list->columnWidth(kColumnComPort);
    const QRect listRect = list->geometry();
    const QRect progressRect = page->Progress()->geometry();
    const QRect pictureRect = page->ModelPicture()->geometry();
    frame->resize(frame->width() + 300, frame->height() + 120);
    // The layout follows the resize through events, so the list's width is awaited before anything
    // else is measured.
    ASSERT_TRUE(test::WaitFor([&] { return list->width() == listRect.width() + 300; }));
    EXPECT_EQ(list->height(), listRect.height() + 120);
    // Asks for just over 100 of the 300 new pixels, which leaves room for the result column
    // checked next.
    EXPECT_GT(list->columnWidth(kColumnStatus), statusWidth + 100);
    // The result column shows beside a status that holds its usual texts,
    // and holds every outcome and a speed with its time left.
    const QFontMetrics cells(list->fontMetrics());
    // The room an item view keeps beside a cell's text: the focus frame margin plus one pixel, on
    // both sides. A frame margin of 2 gives 2 * (2 + 1) = 6.
    const int margins =
        2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    ASSERT_FALSE(list->isColumnHidden(kColumnResult));
    // Moving a header section changes its place on the screen but not its logical number. The
    // result column stands at the place numbered like the status column, while columnWidth and
    // isColumnHidden still take the logical numbers.
    EXPECT_EQ(header->visualIndex(kColumnResult), kColumnStatus);
    struct Fit {
        int column;
        const char* text;
    };
    for (const Fit& fit : {Fit{kColumnStatus, "Wait to switch to high speed com port..."},
                           Fit{kColumnResult, "10.00 MB/s, 10:00 left"}}) {
        EXPECT_GE(list->columnWidth(fit.column), cells.horizontalAdvance(fit.text) + margins)
            << fit.text;
    }
    // Every outcome's badge whole.
    for (const char* outcome : {"Failed (10045)", "Done 00:00:00", "Stopped"}) {
        // An outcome is measured as a badge by its own function, not as plain text plus the cell
        // margins used above.
        EXPECT_GE(list->columnWidth(kColumnResult),
                  OutcomeBadgeWidth(cells, QString::fromLatin1(outcome)))
            << outcome;
    }
    // The left pane keeps its width; its picture takes the height.
    EXPECT_EQ(page->ModelPicture()->height(), pictureRect.height() + 120);
    EXPECT_EQ(page->ModelPicture()->width(), pictureRect.width());
    // Hidden columns count as 0 in columnWidth, so the sum over the whole range is the width in
    // view.
    int total = 0;
    for (int c = 0; c < list->columnCount(); ++c) total += list->columnWidth(c);
    EXPECT_EQ(total, list->viewport()->width()) << "the status column fills the list";
    EXPECT_EQ(list->columnWidth(kColumnComPort), comPortWidth)
        << "the other columns keep their widths";
    // The bar moves down by the 120 pixels of added height, and only its right edge moves out, by
    // the 300 of added width.
    EXPECT_EQ(page->Progress()->geometry(), progressRect.translated(0, 120).adjusted(0, 0, 300, 0));
    EXPECT_EQ(page->StopButton()->x() + page->StopButton()->width(), list->x() + list->width());
    test::SaveScreenshot(frame, QStringLiteral("main_window_wide"));
    // Qt holds a resize to the minimum size, so asking for 100 x 100 ends at that minimum.
    frame->resize(100, 100);
    EXPECT_EQ(frame->size(), frame->minimumSize()) << "never smaller than the page";
    app.ExitInstance();
    EXPECT_NE(env.SettingsText().find("UserName=anne"), std::string::npos);
}

TEST(Login, WrongCredentialsShowTheCodeAndComeBackWithTheLastValues) {
    GuiEnvironment env("[GENERAL]\nUserMode=4\n");
    // The codes answer the login checks in turn: the first fails with 2105 and the second, with 0,
    // succeeds.
    env.login.codes = {2105, 0};
    CTavrinApp app(Factory(env), nullptr);
    ModalDriver driver;
    driver.Then(TypeAndOk(1, "bob", "wrong"));
    // This is the second login dialog. The failure message between the two goes to env.prompt and
    // takes no driver step.
    driver.Then([](QWidget* modal) {
        CLoginDlg* dlg = AsLogin(modal);
        ASSERT_NE(dlg, nullptr);
        // UserMode=4 would preselect the Shanghai Server, so France here is the choice made in the
        // first attempt.
        EXPECT_EQ(dlg->ServerBox()->currentText(), QStringLiteral("France Server"));
        EXPECT_EQ(dlg->UserNameEdit()->text(), QStringLiteral("bob"));
        // The password is not kept once it has been checked.
        EXPECT_TRUE(dlg->PasswordEdit()->text().isEmpty());
        dlg->PasswordEdit()->setText(QStringLiteral("right"));
        dlg->OkButton()->click();
    });
    ASSERT_TRUE(app.InitInstance());
    const std::vector<std::string> messages = env.prompt.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Wrong server location, user name or password, please try again! (Error code = "
              "2105)");
    ASSERT_EQ(env.login.calls.size(), 2u);
    EXPECT_EQ(env.login.calls[1].password, "right");
    // The second step left the server box alone, so number 5 shows that the kept choice is also
    // the one sent.
    EXPECT_EQ(env.login.calls[1].serverNumber, 5);
    app.ExitInstance();
}

TEST(Login, QuitAfterAFailureEndsWithoutAMainWindowAndKeepsTheUserName) {
    GuiEnvironment env("[GENERAL]\nUserName=old\n");
    env.login.codes = {7};
    CTavrinApp app(Factory(env), nullptr);
    ModalDriver driver;
    driver.Then(TypeAndOk(0, "carol", "x"));
    driver.Then(Quit());
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.MainWindow(), nullptr);
    EXPECT_EQ(app.m_bLoggedIn, 0);
    // The product list is filled after a good login, where the count is 1, and stays empty here.
    EXPECT_EQ(TheSettings().nProductCount.load(), 0);
    app.ExitInstance();
    const std::string text = env.SettingsText();
    // The file began with the name "old", so finding "carol" shows that the name last tried is
    // saved even though its login failed.
    EXPECT_NE(text.find("UserName=carol"), std::string::npos) << text;
}

// Of the modes tried only 5 selects France; 4, 1 and the otherwise unlisted 7 all end at Shanghai.
TEST(Login, UserModePreselectsTheServer) {
    const struct {
        const char* mode;
        const char* server;
    } cases[] = {{"5", "France Server"},
                 {"4", "Shanghai Server"},
                 {"1", "Shanghai Server"},
                 {"7", "Shanghai Server"}};
    for (const auto& c : cases) {
        // A new environment for each case, so that the user mode is read from that case's own
        // settings text.
        GuiEnvironment env(std::string("[GENERAL]\nUserMode=") + c.mode + "\n");
        CTavrinApp app(Factory(env), nullptr);
        ModalDriver driver;
        // Stays empty if the login dialog is not what comes up, which then fails the comparison
        // below.
        QString shown;
        driver.Then([&](QWidget* modal) {
            if (CLoginDlg* dlg = AsLogin(modal)) {
                shown = dlg->ServerBox()->currentText();
                dlg->close();  // the close box counts as Quit
            }
        });
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(shown, QString::fromLatin1(c.server)) << "UserMode=" << c.mode;
        EXPECT_TRUE(env.login.calls.empty());
        app.ExitInstance();
    }
}

// Escape in the login is its Quit, as its close box; the main window, which
// runs lanes, ignores it; message boxes close with it.
TEST(EscapeRule, QuitsTheLoginIgnoredByTheMainWindowClosesMessageBoxes) {
    {
        // The block ends this application and its environment before the second pair is built
        // below.
        GuiEnvironment env;
        CTavrinApp app(Factory(env), nullptr);
        ModalDriver driver;
        driver.Then([&](QWidget* modal) {
            // Both fields are filled so that an Escape taken for OK would reach the login check,
            // which must have no calls afterwards.
            AsLogin(modal)->UserNameEdit()->setText(QStringLiteral("dave"));
            AsLogin(modal)->PasswordEdit()->setText(QStringLiteral("pw"));
            test::PressKey(modal, Qt::Key_Escape);
        });
        EXPECT_FALSE(app.InitInstance()) << "Escape quit the login";
        EXPECT_TRUE(env.login.calls.empty()) << "without a login check";
        app.ExitInstance();
    }

    GuiEnvironment env;
    CTavrinApp app(Factory(env), nullptr);
    ModalDriver driver;
    driver.Then(TypeAndOk(0, "dave", "pw"));
    ASSERT_TRUE(app.InitInstance());

    CMainFrame* frame = app.MainWindow();
    test::PressKey(frame, Qt::Key_Escape);
    // Escape is tried a second time with the list holding the focus, since a focused child may
    // treat the key differently.
    frame->View()->Page()->List()->setFocus();
    test::PressKey(frame, Qt::Key_Escape);
    // Lets a close that was merely posted take effect before the window is found visible.
    QCoreApplication::processEvents();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(frame->View()->Page()->isVisible());

    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Pelmo"), QStringLiteral("text"),
                    QMessageBox::Ok);
    // Shown without exec, so the call returns at once and needs no driver step. With a single
    // button, QMessageBox takes that button as the answer to Escape.
    box.show();
    test::PressKey(&box, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(box.isVisible());
    app.ExitInstance();
}

TEST(MainFrame, MenusToolBarAndStatusBar) {
    GuiEnvironment env;
    CTavrinApp app(Factory(env), nullptr);
    ModalDriver driver;
    driver.Then(TypeAndOk(0, "erin", "pw"));
    ASSERT_TRUE(app.InitInstance());
    CMainFrame* frame = app.MainWindow();

    // The menu bar is flattened into one list: titles as they are, entries indented by two spaces,
    // a separator as "-". One comparison then covers texts, order and grouping.
    QStringList menus;
    for (QAction* menu : frame->menuBar()->actions()) {
        menus << menu->text();
        for (QAction* item : menu->menu()->actions()) {
            menus << (item->isSeparator() ? QStringLiteral("-")
                                          : QStringLiteral("  ") + item->text());
        }
    }
    EXPECT_EQ(menus, QStringList({"&Options", "  &Options", "  &Session delete", "  &History...",
                                  "  S&tation...", "  &Bench positions...", "-", "  E&xit", "&Help",
                                  "  &About Pelmo ...", "  User manual", "  Open log folder"}));
    EXPECT_TRUE(frame->SessionDeleteAction()->isEnabled());

    QToolBar* bar = frame->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    QStringList tools;
    for (QAction* action : bar->actions()) {
        // A "+" marks an enabled button, so "About+" alone means one button, which can be used,
        // and no separators.
        tools << (action->isSeparator() ? QStringLiteral("|")
                                        : action->toolTip() + (action->isEnabled() ? "+" : ""));
    }
    EXPECT_EQ(tools, QStringList({"About+"})) << "no button that can never be used";

    EXPECT_EQ(frame->MessagePane()->text(),
              QStringLiteral("BEWARE : a USB cable is necessary for download!"));
    ASSERT_TRUE(test::WaitFor([&] { return frame->Pane(3)->text().isEmpty(); }));
    EXPECT_EQ(frame->Pane(1)->text(), QStringLiteral(" COM0 "));
    EXPECT_EQ(frame->Pane(2)->text(), QStringLiteral(" 921600 bps "));
    // The status bar follows the slot the user picks.
    LaneAt(0).nComPort = 6;
    // Index 3 shows as 115200 bps. Both fields are written before the event loop runs again, so
    // pane 2 can be read as soon as pane 1 has changed.
    LaneAt(0).nBaudIndex = 3;
    EXPECT_TRUE(test::WaitFor([&] { return frame->Pane(1)->text() == QStringLiteral(" COM6 "); }));
    EXPECT_EQ(frame->Pane(2)->text(), QStringLiteral(" 115200 bps "));
    app.ExitInstance();
}

// Opens the main window after a login.
class MainWindowTest : public testing::Test {
  protected:
    // The login step is queued before InitInstance, which blocks on the dialog. A failed ASSERT
    // here keeps the test body from running with a null frame.
    void SetUp() override {
        app = std::make_unique<CTavrinApp>(Factory(env), nullptr);
        driver.Then(TypeAndOk(0, "tech", "pw"));
        ASSERT_TRUE(app->InitInstance());
        frame = app->MainWindow();
        // Stands in for the desktop's opener: it notes the path and answers with viewer as it is
        // at the time of the call, so a test can make later openings fail.
        frame->SetUrlOpener([this](const QUrl& url) {
            opened.push_back(url.toLocalFile());
            return viewer;
        });
    }
    // The installation settings are global, so empty ones are put back for the tests that follow.
    void TearDown() override {
        app->ExitInstance();
        InstallInstallation(InstallationSettings{});
    }

    // Declared before app, so it is destroyed after it; the factory inside app refers to it.
    GuiEnvironment env;
    ModalDriver driver;
    std::unique_ptr<CTavrinApp> app;
    CMainFrame* frame = nullptr;
    bool viewer = true;
    QStringList opened;
};

TEST_F(MainWindowTest, HelpOpensTheManualAndTheLogFolderOrSaysWhereTheyAre) {
    const QString manual = QString::fromStdString(env.root) + "/tool/docs/manual.html";
    frame->ManualAction()->trigger();
    // With no file there the opener is not even called; the message names the path that was looked
    // for.
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(env.prompt.Messages(),
              std::vector<std::string>{"The user manual is missing: " + manual.toStdString()});

    QDir().mkpath(QFileInfo(manual).absolutePath());
    // An empty file will do, as the action only needs the manual to exist.
    QFile(manual).open(QIODevice::WriteOnly);
    frame->ManualAction()->trigger();
    EXPECT_EQ(opened, QStringList{manual});
    viewer = false;
    frame->ManualAction()->trigger();
    EXPECT_EQ(env.prompt.Messages().back(),
              "No viewer could open the user manual. It is " + manual.toStdString());

    InstallationSettings installation;
    // strLogFolder is still empty here, so the message points to the settings file in which
    // LogFolder belongs.
    installation.strFile = env.root + "/tool/pelmo-install.ini";
    InstallInstallation(installation);
    frame->LogFolderAction()->trigger();
    EXPECT_EQ(env.prompt.Messages().back(),
              "No log folder is set: LogFolder in " + installation.strFile);
    installation.strLogFolder = env.root + "/logs";
    InstallInstallation(installation);
    frame->LogFolderAction()->trigger();
    // The test body does not make this folder, yet it has to exist once the action has run.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(installation.strLogFolder)).isDir());
    // viewer is still false: the folder was handed to the opener, and the message followed because
    // that failed.
    EXPECT_EQ(opened.back(), QString::fromStdString(installation.strLogFolder));
    EXPECT_EQ(env.prompt.Messages().back(),
              "No file manager could open the log folder. It is " + installation.strLogFolder);
    viewer = true;
    const size_t boxes = env.prompt.Messages().size();
    frame->LogFolderAction()->trigger();
    EXPECT_EQ(env.prompt.Messages().size(), boxes) << "an opened folder needs no box";
}

// Exit and the close box ask while a lane writes its handset; No keeps the
// tool running, Yes ends it. A lane that only identifies its handset does
// not hold the exit up.
TEST_F(MainWindowTest, ExitWhileAHandsetIsWrittenAsksFirst) {
    LaneAt(0).nComPort = 5;
    LaneAt(0).strCuRef.Set("QX71EU0100001");
    // No lane thread runs in this test; the lane's figures and its noted phase are enough to
    // decide whether the exit asks.
    BeginLaneFigures(0, 0, MODE_UPGRADE);
    NoteLanePhase(LaneAt(0), LanePhase::kOther);  // identifying: nothing written yet
    EXPECT_TRUE(frame->close()) << "no question";
    // The accepted close has hidden the window, so it is shown again for the next part.
    frame->show();

    NoteLanePhase(LaneAt(0), LanePhase::kDownloading);
    QString asked;
    driver.Then([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        // Copied out while the box exists, for the checks made after it has closed.
        asked = box->text();
        // No is the default, so a stray Enter does not end the tool.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        box->button(QMessageBox::No)->click();
    });
    frame->ExitAction()->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(asked.toStdString(), ExitWhileWritingQuestion());
    EXPECT_TRUE(
        asked.startsWith("This handset is being written:\nCOM5 (QX71EU0100001) "
                         "downloading\n"))
        << asked.toStdString();
    EXPECT_TRUE(frame->isVisible()) << "No keeps the tool running";
    EXPECT_TRUE(frame->View()->isEnabled());

    // Yes: the window stays until the handset is written, then goes.
    driver.Then([](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Yes)->click();
    });
    // close() reports false even though the answer was Yes: the exit is put off, not carried out,
    // while the lane still writes.
    EXPECT_FALSE(frame->close());
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->MessagePane()->text(),
              QStringLiteral("Pelmo ends when COM5 is written; do not unplug before."));
    // Leaving the writing phase is all that the pending exit waits for; no second close and no
    // second question is needed.
    NoteLanePhase(LaneAt(0), LanePhase::kOther);
    EXPECT_TRUE(test::WaitFor([&] { return !frame->isVisible(); }));
}

// An Upgrade of a local package that nothing checks says so in the message
// pane without a box, and the window keeps its size; the next Upgrade of a
// package with a manifest puts the usual message back.
TEST_F(MainWindowTest, AnUncheckedPackageIsNamedInTheMessagePane) {
    const std::string data = env.root + "/tool/bin/data/";
    QDir().mkpath(QString::fromStdString(data));
    // The tool root is a global, so its value is kept here and put back at the end.
    const std::string savedRoot = g_strToolRoot;
    g_strToolRoot = env.root + "/tool/";
    TheSettings().bUpdateFromFota = 0;
    // The lane ends as soon as it starts, because only what the click does to the message pane
    // matters here.
    env.laneBody = [](int slot) { EndLaneSlot(slot, false, "Ready"); };
    frame->show();
    const QSize size = frame->size();
    CUpgradeDlg* page = frame->View()->Page();

    page->UpgradeButton()->click();
    EXPECT_EQ(frame->MessagePane()->text().toStdString(), kUncheckedPackageText);
    EXPECT_EQ(frame->MessagePane()->toolTip().toStdString(), kUncheckedPackageText);
    EXPECT_TRUE(env.prompt.Messages().empty()) << "no box";
    // A long text could widen the window through the layout, which is settled by events, so they
    // run before the size is compared.
    QApplication::processEvents();
    EXPECT_EQ(frame->size(), size);

    ASSERT_TRUE(test::WaitFor([] { return !LaneWorkerAlive(0); }));
    // Lets the page take in the ended lane before Upgrade is clicked again.
    page->Refresh();
    // A manifest holding just a line break is enough to put the usual message back.
    std::ofstream(data + kPackageManifestName) << "\n";
    page->UpgradeButton()->click();
    EXPECT_EQ(frame->MessagePane()->text(), QString::fromLatin1(kIdleMessage));
    EXPECT_TRUE(frame->MessagePane()->toolTip().isEmpty());

    // The worker must be gone before the settings and the tool root are changed back under it.
    ASSERT_TRUE(test::WaitFor([] { return !LaneWorkerAlive(0); }));
    TheSettings().bUpdateFromFota = 1;
    g_strToolRoot = savedRoot;
}

// The executable's own name is dropped and docs/manual.html put in its place; no file has to exist
// for this.
TEST(MainFrame, UserManualIsBesideTheExecutable) {
    EXPECT_EQ(UserManualPath(QStringLiteral("/opt/pelmo/tool/pelmo")),
              QStringLiteral("/opt/pelmo/tool/docs/manual.html"));
}

}  // namespace
}  // namespace pelmo::gui
