#include "gui/app/main_frame.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>
#include <algorithm>
#include <vector>

#include "core/lane/lane_figures.h"
#include "core/lane/lane_journal.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/page/status_bar.h"
#include "core/platform_api/platform.h"
#include "core/settings/installation_settings.h"
#include "gui/app/tavrin_view.h"
#include "gui/history/history_dlg.h"
#include "gui/page/upgrade_dlg.h"
#include "gui/station/bench_positions_dlg.h"
#include "gui/station/station_dlg.h"
#include "gui/tools/about_dlg.h"
#include "gui/tools/options_dlg.h"
#include "gui/tools/session_delete_dlg.h"
#include "gui/ui/artwork.h"

namespace pelmo::gui {

namespace {

// Used by both timers: the panes are refreshed, and the end of writing is looked for, ten times a
// second.
constexpr int kIdlePeriodMs = 100;

// Goes through the platform's prompt; when none is installed the text is dropped.
void ShowMessage(const QString& text) {
    if (Prompt* prompt = ThePlatform().prompt)
        prompt->MessageBox(text.toStdString(), PromptIcon::None);
}

}  // namespace

QString MainTitle() {
    uint16_t version[4] = {};
    OsServices* os = ThePlatform().os;
    if (os == nullptr || !os->GetToolVersion(version)) return QString::fromLatin1(kMainTitle);
    return QStringLiteral("Pelmo for Ostrel %1.%2.%3 ")
        .arg(version[0])
        .arg(version[1])
        .arg(version[2]);
}

// Only the folder of the executable counts: /opt/pelmo/pelmo gives /opt/pelmo/docs/manual.html.
// Whether the file exists is left to the caller.
QString UserManualPath(const QString& exePath) {
    return QFileInfo(exePath).absolutePath() + QStringLiteral("/docs/manual.html");
}

// Each pass compares the lanes writing now with those the user has agreed to. A lane that has
// finished is no news, so only a newly writing one brings the box back.
bool ConfirmExitWhileWriting(QWidget* parent) {
    std::vector<int> agreed;
    for (;;) {
        const std::vector<int> writing = LanesWritingHandsets();
        bool news = false;
        for (int n : writing)
            news = news || std::find(agreed.begin(), agreed.end(), n) == agreed.end();
        if (!news) return true;
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Pelmo"),
                        QString::fromStdString(ExitWhileWritingQuestion()),
                        QMessageBox::Yes | QMessageBox::No, parent);
        // No is the default and the escape answer, so a stray Enter or Escape does not end the
        // tool.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes) return false;
        // This is the list read before the box opened. If it held lane 0 and lane 2 began writing
        // meanwhile, the next pass finds 2 missing from it and asks again.
        agreed = writing;
    }
}

CMainFrame::CMainFrame(PageServices services, QWidget* parent)
    : QMainWindow(parent),
      m_openUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    setWindowTitle(MainTitle());
    CreateMenus();
    CreateToolBar();
    CreateStatusBar();
    m_view = new CTavrinView(std::move(services), this);
    setCentralWidget(m_view);
    connect(m_view->Page(), &CUpgradeDlg::NoticeChanged, this, &CMainFrame::ShowNotice);
    m_idle.setInterval(kIdlePeriodMs);
    connect(&m_idle, &QTimer::timeout, this, &CMainFrame::UpdateIndicators);
    m_endWait.setInterval(kIdlePeriodMs);
    connect(&m_endWait, &QTimer::timeout, this, [this] {
        if (LanesWritingHandsets().empty()) close();
    });
}

void CMainFrame::CreateMenus() {
    QMenu* options = menuBar()->addMenu(QStringLiteral("&Options"));
    m_options = options->addAction(QStringLiteral("&Options"), this, &CMainFrame::OnOptions);
    m_sessionDelete =
        options->addAction(QStringLiteral("&Session delete"), this, &CMainFrame::OnSessionDelete);
    m_history = options->addAction(QStringLiteral("&History..."), this, &CMainFrame::OnHistory);
    m_station = options->addAction(QStringLiteral("S&tation..."), this, &CMainFrame::OnStation);
    m_positions = options->addAction(QStringLiteral("&Bench positions..."), this,
                                     &CMainFrame::OnBenchPositions);
    options->addSeparator();
    m_exit = options->addAction(QStringLiteral("E&xit"), this, &QWidget::close);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    m_about = help->addAction(QStringLiteral("&About Pelmo ..."), this, &CMainFrame::OnAbout);
    m_manual = help->addAction(QStringLiteral("User manual"), this, &CMainFrame::OnUserManual);
    m_logFolder =
        help->addAction(QStringLiteral("Open log folder"), this, &CMainFrame::OnOpenLogFolder);
}

void CMainFrame::CreateToolBar() {
    QToolBar* bar = addToolBar(QStringLiteral("Standard"));
    bar->setObjectName(QStringLiteral("128"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setIconSize(QSize(16, 16));
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    // Only About: the document commands (New, Open, Cut, Copy, Paste,
    // Print) have nothing to act on in this tool, so they have no button.
    QAction* about =
        bar->addAction(QIcon(ToolbarImage(ToolbarGlyph::About)), QStringLiteral("About"));
    about->setToolTip(QStringLiteral("About"));
    about->setObjectName(QStringLiteral("About"));
    connect(about, &QAction::triggered, this, &CMainFrame::OnAbout);
}

void CMainFrame::CreateStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(true);
    // Pane 0 is the message; the other three show these texts only until the first idle update
    // replaces them.
    const char* initial[4] = {kIdleMessage, " COM ", " 921600 bps ", " NOR "};
    for (int i = 0; i < 4; ++i) {
        m_panes[i] = new QLabel(QString::fromLatin1(initial[i]), bar);
        m_panes[i]->setObjectName(QStringLiteral("pane%1").arg(i));
        // The message pane takes the spare width. The indicators are permanent widgets, which stay
        // at the right and are not covered by temporary status messages.
        if (i == 0) {
            bar->addWidget(m_panes[i], 1);
        } else {
            m_panes[i]->setFrameShape(QFrame::Panel);
            m_panes[i]->setFrameShadow(QFrame::Sunken);
            m_panes[i]->setAlignment(Qt::AlignCenter);
            // Each indicator keeps the width of its widest text.
            const char* widest =
                i == 1 ? " COM99999 " : (i == 2 ? " 921600 bps " : " 999.99 MB/s ");
            // A fixed minimum, with 8 pixels to spare, keeps the panes from shifting when a short
            // text such as an empty speed follows a long one.
            m_panes[i]->setMinimumWidth(
                m_panes[i]->fontMetrics().horizontalAdvance(QString::fromLatin1(widest)) + 8);
            bar->addPermanentWidget(m_panes[i]);
        }
    }
}

void CMainFrame::ShowNotice(const QString& text) {
    // The text that says when the tool ends stands.
    if (m_bEnding) return;
    QLabel* pane = m_panes[0];
    if (text.isEmpty()) {
        pane->setMinimumWidth(0);
        pane->setText(QString::fromLatin1(kIdleMessage));
    } else {
        if (pane->toolTip().isEmpty()) pane->setMinimumWidth(pane->minimumSizeHint().width());
        pane->setText(text);
    }
    pane->setToolTip(text);
}

void CMainFrame::UpdateIndicators() {
    const QString port = QString::fromStdString(StatusBarPortText());
    const QString baud = QString::fromStdString(StatusBarBaudText());
    // A label is set only when its text differs, so the frequent ticks cause no needless repaints.
    if (m_panes[1]->text() != port) m_panes[1]->setText(port);
    if (m_panes[2]->text() != baud) m_panes[2]->setText(baud);
    // The total speed of every downloading lane; empty while none downloads.
    const QString speed = QString::fromStdString(StatusBarSpeedText(LaneFiguresNowMs()));
    if (m_panes[3]->text() != speed) m_panes[3]->setText(speed);
    // Not modal: the lanes' boxes and the page go on while it is open.
    const std::string failure = TakeHistoryFailure();
    if (!failure.empty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Pelmo"),
                                    QString::fromStdString(failure), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("historyFailure"));
        // Nothing keeps a pointer to this box, so it deletes itself when closed; as a child of the
        // window it goes with the window at the latest.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
}

// The view is set up first, because the size hint is taken from its contents. Only a minimum is
// set and no maximum, so the user can still enlarge the window.
void CMainFrame::RecalcLayout() {
    m_view->OnInitialUpdate();
    adjustSize();
    const QSize fit = sizeHint();
    setMinimumSize(fit);
    resize(fit);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (m_bEnding) {
        // Agreed already: the window goes once no handset is written.
        if (!LanesWritingHandsets().empty()) {
            event->ignore();
            return;
        }
        m_endWait.stop();
        QMainWindow::closeEvent(event);
        return;
    }
    if (!ConfirmExitWhileWriting(this)) {
        event->ignore();
        return;
    }
    const std::vector<int> writing = LanesWritingHandsets();
    if (writing.empty()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // A Stop does not cut a write. The window stays, drawing those lanes,
    // until their handsets are written, so nobody unplugs one on an empty
    // screen; every other lane stops now, and no command can start.
    m_bEnding = true;
    QString ports;
    for (int n : writing) {
        if (!ports.isEmpty()) ports += QStringLiteral(", ");
        ports += QStringLiteral("COM%1").arg(LaneAt(n).nComPort.load());
    }
    for (int n = 0; n < TheSlots().Size(); ++n) {
        const bool writes = std::find(writing.begin(), writing.end(), n) != writing.end();
        if (LaneAt(n).bBusy != 0 && !writes) StopSlot(n);
    }
    // Every command that could do nothing now is drawn disabled; the list
    // still shows the lanes being written.
    m_view->Page()->SetEnding();
    for (QAction* action : {m_exit, m_options, m_sessionDelete}) action->setEnabled(false);
    m_panes[0]->setText(
        QStringLiteral("Pelmo ends when %1 %2 written; do not unplug before.")
            .arg(ports, writing.size() == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    m_endWait.start();
    event->ignore();
}

// The window can be shown more than once; the check keeps a later show from restarting a running
// timer.
void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_idle.isActive()) m_idle.start();
}

void CMainFrame::OnOptions() {
    RunOptionsCommand(this);
}

void CMainFrame::OnSessionDelete() {
    CSessionDeleteDlg dlg(this);
    dlg.exec();
}

void CMainFrame::OnHistory() {
    CHistoryDlg dlg(this);
    dlg.exec();
}

void CMainFrame::OnStation() {
    CStationDlg dlg(this);
    dlg.exec();
}

void CMainFrame::OnBenchPositions() {
    CBenchPositionsDlg dlg(TheInstallation().strBenchPositions, this);
    dlg.exec();
}

// The texts are built anew each time the box opens, so they show the platform's state at that
// moment.
void CMainFrame::OnAbout() {
    CAboutDlg dlg(BuildAboutTexts(ThePlatform(), g_hDA, ToolBuildDate()), this);
    dlg.exec();
}

// Without the platform's services the executable's folder is unknown, and the command does
// nothing.
void CMainFrame::OnUserManual() {
    OsServices* os = ThePlatform().os;
    if (os == nullptr) return;
    const QString path = UserManualPath(QString::fromStdString(os->GetExecutablePath()));
    if (!QFileInfo::exists(path)) {
        ShowMessage(QStringLiteral("The user manual is missing: %1").arg(path));
        return;
    }
    // Without a viewer the technician can still open the file by hand.
    if (!m_openUrl(QUrl::fromLocalFile(path)))
        ShowMessage(QStringLiteral("No viewer could open the user manual. It is %1").arg(path));
}

// Each step needs the one before: a folder must be set, then exist, and only then is it opened.
// Each failure ends with its own message.
void CMainFrame::OnOpenLogFolder() {
    const InstallationSettings& installation = TheInstallation();
    const QString folder = QString::fromStdString(installation.strLogFolder);
    if (folder.isEmpty()) {
        ShowMessage(QStringLiteral("No log folder is set: LogFolder in %1")
                        .arg(QString::fromStdString(installation.strFile)));
        return;
    }
    // The logs start when debug logging is first switched on; the folder is
    // there before.
    if (!QDir().mkpath(folder)) {
        // mkpath also makes missing parents and succeeds when the folder is already there, so this
        // means a real failure.
        ShowMessage(QStringLiteral("The log folder %1 cannot be made.").arg(folder));
        return;
    }
    if (!m_openUrl(QUrl::fromLocalFile(folder)))
        ShowMessage(
            QStringLiteral("No file manager could open the log folder. It is %1").arg(folder));
}

}  // namespace pelmo::gui
