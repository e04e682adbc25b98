// CMainFrame: the fixed-size main window with its menu, tool bar and
// four-pane status bar; its view hosts the upgrade page.
#pragma once

#include <QMainWindow>
#include <QTimer>

#include "core/page/page_controller.h"

class QAction;
class QLabel;

namespace pelmo::gui {

class CTavrinView;

constexpr const char* kMainTitle = "Pelmo for Ostrel 1.0.1 ";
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

    QAction* OptionsAction() const { return m_options; }
    QAction* SessionDeleteAction() const { return m_sessionDelete; }
    QAction* HistoryAction() const { return m_history; }
    QAction* ExitAction() const { return m_exit; }
    QAction* AboutAction() const { return m_about; }
    QAction* ManualAction() const { return m_manual; }

    void OnOptions();
    void OnSessionDelete();
    void OnHistory();
    void OnAbout();
    void OnUserManual();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();

    CTavrinView* m_view = nullptr;
    QLabel* m_panes[4] = {};
    QTimer m_idle;
    QAction* m_options = nullptr;
    QAction* m_sessionDelete = nullptr;
    QAction* m_history = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_about = nullptr;
    QAction* m_manual = nullptr;
};

// The path of the user manual for an executable path: "docs/manual.html"
// in the executable's folder, where the installation puts it with its
// stylesheet.
QString UserManualPath(const QString& exePath);

}  // namespace pelmo::gui
