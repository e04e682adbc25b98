// CTavrinApp: start-up, the Escape rule and the orderly end of the tool.
// It lives beside the program's QApplication.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "core/page/page_controller.h"

namespace pelmo::gui {

class CMainFrame;
class QtPrompt;

// Makes the page's services; the argument opens the Session Delete dialog.
using PageServicesFactory = std::function<PageServices(std::function<void()> openSessionDelete)>;

class CTavrinApp : public QObject {
    Q_OBJECT
  public:
    // `prompt` is the prompt installed in the platform record, or null.
    CTavrinApp(PageServicesFactory makeServices, QtPrompt* prompt);
    ~CTavrinApp() override;

    // Main window, view, page object (settings), login, page, then the
    // window is shown and the self-update check runs. False when the user
    // quit the login: there is no main window then.
    bool InitInstance();
    // Stops and joins every lane, writes "UserName" back, then frees the
    // download handles and the slots' buffers. Runs after InitInstance
    // whatever it returned.
    int ExitInstance();

    int m_bLoggedIn = 0;
    CMainFrame* MainWindow() const { return m_pMainWnd.get(); }

    // The Escape rule: every Escape key press is swallowed before a window
    // sees it, except in message boxes and open drop-down lists.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void RunLiveUpdates();

    PageServicesFactory m_makeServices;
    QtPrompt* m_prompt;
    std::unique_ptr<CMainFrame> m_pMainWnd;
    bool m_bExited = false;
};

// True when Escape is swallowed for a key press meant for `target`.
bool SwallowsEscapeFor(QObject* target);

}  // namespace pelmo::gui
