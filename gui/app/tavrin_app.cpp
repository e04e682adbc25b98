#include "gui/app/tavrin_app.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QThread>

#include "core/history/history_report.h"
#include "core/lane/lane_figures.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/network/live_updates.h"
#include "core/settings/settings.h"
#include "gui/app/main_frame.h"
#include "gui/app/qt_prompt.h"
#include "gui/app/tavrin_view.h"
#include "gui/page/upgrade_dlg.h"
#include "gui/services/live_updates_dlg.h"
#include "gui/tools/session_delete_dlg.h"
#include "gui/ui/dialog_units.h"

namespace pelmo::gui {

bool SwallowsEscapeFor(QObject* target) {
    auto* widget = qobject_cast<QWidget*>(target);
    // A user's key press reaches the top-level QWindow first, which hands it
    // on to its focus widget: the rule is applied there, where the window it
    // belongs to is known.
    if (widget == nullptr) return false;
    QWidget* window = widget->window();
    if (qobject_cast<QMessageBox*>(window) != nullptr) return false;
    if (EscapeCloses(window)) return false;
    if (window->windowType() == Qt::Popup) return false;
    return true;
}

CTavrinApp::CTavrinApp(PageServicesFactory makeServices, QtPrompt* prompt)
    : m_makeServices(std::move(makeServices)), m_prompt(prompt) {
    qApp->installEventFilter(this);
}

CTavrinApp::~CTavrinApp() {
    if (!m_bExited) ExitInstance();
    qApp->removeEventFilter(this);
}

bool CTavrinApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && SwallowsEscapeFor(watched)) return true;
    }
    return QObject::eventFilter(watched, event);
}

bool CTavrinApp::InitInstance() {
    auto openSessionDelete = [this] {
        CSessionDeleteDlg dlg(m_pMainWnd.get());
        dlg.exec();
    };
    PageServices services = m_makeServices(openSessionDelete);
    if (m_prompt != nullptr && services.checkDiskSpace) {
        // The guard asks with OK and Cancel.
        services.checkDiskSpace = [prompt = m_prompt, check = services.checkDiskSpace] {
            prompt->SetOkCancelQuestions(true);
            check();
            prompt->SetOkCancelQuestions(false);
        };
    }

    m_pMainWnd = std::make_unique<CMainFrame>(std::move(services));
    if (m_prompt != nullptr) {
        m_prompt->SetParentWindow(m_pMainWnd.get());
        QPointer<CMainFrame> frame = m_pMainWnd.get();
        m_prompt->SetRowLocator([frame](int slot) {
            return frame != nullptr ? frame->View()->Page()->RowGlobalRect(slot) : QRect();
        });
    }
    m_bLoggedIn = m_pMainWnd->View()->OnCreate() ? 1 : 0;
    if (m_bLoggedIn == 0) {
        if (m_prompt != nullptr) m_prompt->SetParentWindow(nullptr);
        m_pMainWnd.reset();
        return false;
    }
    m_pMainWnd->RecalcLayout();
    if (QScreen* screen = m_pMainWnd->screen()) {
        QRect frame = m_pMainWnd->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_pMainWnd->move(frame.topLeft());
    }
    m_pMainWnd->show();
    m_pMainWnd->repaint();
    if (TheSettings().bLiveUpdatesOn != 0) RunLiveUpdates();
    return true;
}

void CTavrinApp::RunLiveUpdates() {
    LiveUpdatesDialogView view(m_pMainWnd.get());
    QPointer<CMainFrame> frame = m_pMainWnd.get();
    CheckLiveUpdates(view, [frame] {
        if (frame != nullptr) QMetaObject::invokeMethod(frame, "close", Qt::QueuedConnection);
    });
}

int CTavrinApp::ExitInstance() {
    if (m_bExited) return 0;
    m_bExited = true;
    // A lane may be waiting on a box: close those first and keep the event
    // loop turning while the lanes see their stop signal and end.
    if (m_prompt != nullptr) m_prompt->BeginShutdown();
    for (int i = 0; i < TheSlots().Size(); ++i) {
        if (LaneAt(i).bBusy == 0) continue;
        // The row's outcome is "stopped" before the lane fails on the signal.
        StopLaneFigures(i);
        LaneAt(i).nStopSignal = STOP_SIGNAL;
    }
    for (;;) {
        bool alive = false;
        for (int i = 0; i < TheSlots().Size(); ++i) alive = alive || LaneWorkerAlive(i);
        if (!alive) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    ShutDownPage();
    // A History window's query may still wait on a server that is away.
    WaitForHistoryQueries();
    if (m_prompt != nullptr) {
        m_prompt->SetParentWindow(nullptr);
        m_prompt->SetRowLocator(nullptr);
    }
    m_pMainWnd.reset();
    return 0;
}

}  // namespace pelmo::gui
