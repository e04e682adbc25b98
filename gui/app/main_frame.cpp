#include "gui/app/main_frame.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>

#include "core/page/slot_table.h"
#include "core/page/status_bar.h"
#include "core/platform_api/platform.h"
#include "core/worker/lane_journal.h"
#include "gui/app/tavrin_view.h"
#include "gui/history/history_dlg.h"
#include "gui/tools/about_dlg.h"
#include "gui/tools/options_dlg.h"
#include "gui/tools/session_delete_dlg.h"
#include "gui/ui/artwork.h"

namespace pelmo::gui {

namespace {
constexpr int kIdlePeriodMs = 100;
}

QString UserManualPath(const QString& exePath) {
    return QFileInfo(exePath).absolutePath() + QStringLiteral("/docs/manual.html");
}

CMainFrame::CMainFrame(PageServices services, QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QString::fromLatin1(kMainTitle));
    // Overlapped frame without sizing border or maximise box.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    CreateMenus();
    CreateToolBar();
    CreateStatusBar();
    m_view = new CTavrinView(std::move(services), this);
    setCentralWidget(m_view);
    m_idle.setInterval(kIdlePeriodMs);
    connect(&m_idle, &QTimer::timeout, this, &CMainFrame::UpdateIndicators);
}

void CMainFrame::CreateMenus() {
    QMenu* options = menuBar()->addMenu(QStringLiteral("&Options"));
    m_options = options->addAction(QStringLiteral("&Options"), this, &CMainFrame::OnOptions);
    m_sessionDelete =
        options->addAction(QStringLiteral("&Session delete"), this, &CMainFrame::OnSessionDelete);
    m_history = options->addAction(QStringLiteral("&History..."), this, &CMainFrame::OnHistory);
    options->addSeparator();
    m_exit = options->addAction(QStringLiteral("E&xit"), this, &QWidget::close);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    m_about = help->addAction(QStringLiteral("&About Pelmo ..."), this, &CMainFrame::OnAbout);
    m_manual = help->addAction(QStringLiteral("User manual"), this, &CMainFrame::OnUserManual);
}

void CMainFrame::CreateToolBar() {
    QToolBar* bar = addToolBar(QStringLiteral("Standard"));
    bar->setObjectName(QStringLiteral("128"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setIconSize(QSize(16, 16));
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    struct Button {
        ToolbarGlyph glyph;
        const char* tip;
        bool separatorAfter;
    };
    const Button buttons[] = {
        {ToolbarGlyph::New, "New", false},     {ToolbarGlyph::Open, "Open", true},
        {ToolbarGlyph::Cut, "Cut", false},     {ToolbarGlyph::Copy, "Copy", false},
        {ToolbarGlyph::Paste, "Paste", true},  {ToolbarGlyph::Print, "Print", true},
        {ToolbarGlyph::About, "About", false},
    };
    for (const Button& button : buttons) {
        QAction* action =
            bar->addAction(QIcon(ToolbarImage(button.glyph)), QString::fromLatin1(button.tip));
        action->setToolTip(QString::fromLatin1(button.tip));
        action->setObjectName(QString::fromLatin1(button.tip));
        if (button.glyph == ToolbarGlyph::About) {
            connect(action, &QAction::triggered, this, &CMainFrame::OnAbout);
        } else {
            // The document commands have no handler in this tool.
            action->setEnabled(false);
        }
        if (button.separatorAfter) bar->addSeparator();
    }
}

void CMainFrame::CreateStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    const char* initial[4] = {kIdleMessage, " COM ", " 921600 bps ", " NOR "};
    for (int i = 0; i < 4; ++i) {
        m_panes[i] = new QLabel(QString::fromLatin1(initial[i]), bar);
        m_panes[i]->setObjectName(QStringLiteral("pane%1").arg(i));
        if (i == 0) {
            bar->addWidget(m_panes[i], 1);
        } else {
            m_panes[i]->setFrameShape(QFrame::Panel);
            m_panes[i]->setFrameShadow(QFrame::Sunken);
            m_panes[i]->setAlignment(Qt::AlignCenter);
            // Each indicator keeps the width of its widest text.
            const char* widest = i == 1 ? " COM99999 " : (i == 2 ? " 921600 bps " : " NOR ");
            m_panes[i]->setMinimumWidth(
                m_panes[i]->fontMetrics().horizontalAdvance(QString::fromLatin1(widest)) + 8);
            bar->addPermanentWidget(m_panes[i]);
        }
    }
}

void CMainFrame::UpdateIndicators() {
    const QString port = QString::fromStdString(StatusBarPortText());
    const QString baud = QString::fromStdString(StatusBarBaudText());
    if (m_panes[1]->text() != port) m_panes[1]->setText(port);
    if (m_panes[2]->text() != baud) m_panes[2]->setText(baud);
    if (!m_panes[3]->text().isEmpty()) m_panes[3]->clear();
    // Not modal: the lanes' boxes and the page go on while it is open.
    const std::string failure = TakeHistoryFailure();
    if (!failure.empty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Pelmo"),
                                    QString::fromStdString(failure), QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("historyFailure"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
}

void CMainFrame::RecalcLayout() {
    m_view->OnInitialUpdate();
    adjustSize();
    setFixedSize(sizeHint());
}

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

void CMainFrame::OnAbout() {
    CAboutDlg dlg(BuildAboutTexts(ThePlatform(), g_hDA, ToolBuildDate()), this);
    dlg.exec();
}

void CMainFrame::OnUserManual() {
    OsServices* os = ThePlatform().os;
    if (os == nullptr) return;
    // A manual that cannot be opened is not reported.
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(UserManualPath(QString::fromStdString(os->GetExecutablePath()))));
}

}  // namespace pelmo::gui
