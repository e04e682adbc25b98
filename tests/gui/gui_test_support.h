// Helpers of the GUI tests: screenshots, a driver that acts on modal
// dialogs as they open, and the doubles the shell needs.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/page/page_controller.h"
#include "core/platform_api/login_library.h"
#include "core/platform_api/platform.h"
#include "support/fake_clock.h"
#include "support/fake_flash_library.h"
#include "support/fake_os_services.h"
#include "support/scripted_prompt.h"

namespace pelmo::test {

// Writes `widget` as <build folder>/screenshots/<name>.png; returns the path.
QString SaveScreenshot(QWidget* widget, const QString& name);

// Runs each step once on the modal window that is on top when the step's
// turn comes (polled every 10 ms while the event loop runs).
class ModalDriver : public QObject {
  public:
    using Step = std::function<void(QWidget* modal)>;
    ModalDriver();
    void Then(Step step) { m_steps.push_back(std::move(step)); }
    bool Done() const { return m_steps.empty(); }

  private:
    void Poll();
    QTimer m_timer;
    std::deque<Step> m_steps;
    QWidget* m_lastModal = nullptr;
};

// A login check that answers from a script and records each call.
class ScriptedLoginLibrary : public LoginLibrary {
  public:
    struct Call {
        int32_t serverNumber;
        int32_t position;
        std::string userName;
        std::string password;
    };
    std::deque<int> codes;  // empty: 0
    std::string account = "hdt-account";
    std::string accountPassword = "hdt-secret";
    std::vector<Call> calls;

    int DATASPEC_CHECKUSERNAMEANDPASSWORD(int32_t serverNumber, int32_t position,
                                          const char* userName, const char* password,
                                          char* accountOut, char* passwordOut,
                                          int32_t* valueOut) override;
};

// OS services of a tool folder inside a temporary folder, with the build's
// version 1.0.1.7.
class FolderOsServices : public FakeOsServices {
  public:
    uint16_t version[4] = {1, 0, 1, 7};
    bool haveVersion = true;
    bool GetToolVersion(uint16_t out[4]) override {
        if (!haveVersion) return false;
        for (int i = 0; i < 4; ++i) out[i] = version[i];
        return true;
    }
};

// A flash library that answers its version and the DA's version text.
class VersionedFlashLibrary : public FakeFlashLibrary {
  public:
    std::string daVersion = "3.1224.1.0";
    int FTL_GetDAInfo(FtlDaHandle, DaInfo* info) override;
    int FTL_GetLibraryVersion(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) override;
};

// One test's installation: a tool folder with its settings file, the
// doubles installed as the platform, and the page's services.
class GuiEnvironment {
  public:
    explicit GuiEnvironment(const std::string& settingsText = "[GENERAL]\n");
    ~GuiEnvironment();

    std::string root;
    std::string settingsFile;
    FolderOsServices os;
    VersionedFlashLibrary flash;
    FakeClock clock;
    ScriptedPrompt prompt;
    ScriptedLoginLibrary login;
    Platform platform;
    std::function<void(int)> laneBody;  // the lane of every Upgrade / Get Version

    PageServices Services() const;
    // The text of the settings file now.
    std::string SettingsText() const;

  private:
    Platform m_saved;
};

// The colour drawn near the right end of a list cell, inside its margins:
// a badge's colour where the cell draws one, else the row's background.
QColor CellBackdrop(QTableWidget* list, int row, int column);

// Spins the event loop until `done` or about `maxMs` of polling.
bool WaitFor(const std::function<bool()>& done, int maxMs = 5000);

// Presses and releases `key` as a user's key press arrives: at the top-level
// window of `widget` (a QWindow, not a widget), which hands it on to its focus
// widget. Application-wide event filters see it there first.
void PressKey(QWidget* widget, Qt::Key key);

}  // namespace pelmo::test
