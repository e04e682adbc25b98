// CMainFrame: the main window with its menu, tool bar and four-pane status
// bar; its view hosts the upgrade page. It opens at the page's size, which
// is also its smallest, and may be made larger.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "core/page/page_controller.h"

class QAction;
class QLabel;

namespace pelmo::gui {

class CTavrinView;

constexpr const char* kMainTitle = "Pelmo for Ostrel 1.0.1 ";

// The main window's title: "Pelmo for Ostrel %d.%d.%d " with the first three
// fields of the tool's version, so that it says what the About box says;
// kMainTitle when the version cannot be read.
QString MainTitle();
constexpr const char* kIdleMessage = "BEWARE : a USB cable is necessary for download!";

class CMainFrame : public QMainWindow {
    Q_OBJECT
  public:
    explicit CMainFrame(PageServices services, QWidget* parent = nullptr);

    CTavrinView* View() const { return m_view; }
    // Fits the window to its view and fixes its size.
    void RecalcLayout();

    QLabel* MessagePane() const { return m_panes[0]; }
    QLabel* Pane(int i) const { return m_panes[i]; }
    // The idle update of the three indicator panes; also shows, once, that
    // the upgrade history cannot be written.
    void UpdateIndicators();
    // The page's notice in the message pane, kIdleMessage again when it is
    // empty. The pane keeps the width it had, so a long notice does not
    // widen the window: the whole text is in its tip.
    void ShowNotice(const QString& text);

    QAction* OptionsAction() const { return m_options; }
    QAction* SessionDeleteAction() const { return m_sessionDelete; }
    QAction* HistoryAction() const { return m_history; }
    QAction* StationAction() const { return m_station; }
    QAction* BenchPositionsAction() const { return m_positions; }
    QAction* ExitAction() const { return m_exit; }
    QAction* AboutAction() const { return m_about; }
    QAction* ManualAction() const { return m_manual; }
    QAction* LogFolderAction() const { return m_logFolder; }

    void OnOptions();
    void OnSessionDelete();
    void OnHistory();
    void OnStation();
    void OnBenchPositions();
    void OnAbout();
    void OnUserManual();
    void OnOpenLogFolder();

    // Opens a file or folder with the desktop's viewer; false when none
    // could. Tests replace it.
    using UrlOpener = std::function<bool(const QUrl&)>;
    void SetUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

  protected:
    void showEvent(QShowEvent* event) override;
    // Exit and the close box: while lanes write their handsets, the user
    // must agree first, and the window closes once they are written.
    void closeEvent(QCloseEvent* event) override;

  private:
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();

    CTavrinView* m_view = nullptr;
    QLabel* m_panes[4] = {};
    QTimer m_idle;
    // After Exit was agreed while handsets were written: the wait for them.
    QTimer m_endWait;
    bool m_bEnding = false;
    QAction* m_options = nullptr;
    QAction* m_sessionDelete = nullptr;
    QAction* m_history = nullptr;
    QAction* m_station = nullptr;
    QAction* m_positions = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_about = nullptr;
    QAction* m_manual = nullptr;
    QAction* m_logFolder = nullptr;
    UrlOpener m_openUrl;
};

// The path of the user manual for an executable path: "docs/manual.html"
// in the executable's folder, where the installation puts it with its
// stylesheet.
QString UserManualPath(const QString& exePath);

// The box that asks before the tool ends while lanes write their handsets:
// true when the user agreed (or no lane writes). Asks again when another
// lane began writing while the box was open.
bool ConfirmExitWhileWriting(QWidget* parent);

}  // namespace pelmo::gui
