// The GUI's prompt: every box is a "Pelmo" message box shown by the UI
// thread. A lane that asks waits for its own box only; the page and other
// lanes keep running, and several boxes may be open at once.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>

#include "core/platform_api/prompt.h"

namespace pelmo::gui {

class QtPrompt : public Prompt {
  public:
    QtPrompt() = default;

    // Boxes are centred on `parent` (may change while the program runs).
    void SetParentWindow(QWidget* parent) { m_parent = parent; }
    // Where a lane's row is on the screen (global coordinates; empty when
    // not shown): its box keeps clear of it. UI thread.
    using RowLocator = std::function<QRect(int slot)>;
    void SetRowLocator(RowLocator locator) { m_rowLocator = std::move(locator); }

    void MessageBox(const std::string& text, PromptIcon icon) override;
    bool AskYesNo(const std::string& text) override;

    // While set, questions asked on the UI thread show OK and Cancel
    // instead of Yes and No (the disk guard's question).
    void SetOkCancelQuestions(bool okCancel) { m_bOkCancel = okCancel; }

    // Application exit: closes every open box (its lane reads "no answer")
    // and answers every later box at once the same way. UI thread.
    void BeginShutdown();

    // Called with every box just after it is shown (tests answer it).
    using ShownHook = void (*)(QMessageBox* box, void* arg);
    void SetShownHook(ShownHook hook, void* arg) {
        m_hook = hook;
        m_hookArg = arg;
    }

  private:
    enum class Kind { Message, YesNo, OkCancel };
    // Shows the box and returns the button pressed; blocks the caller.
    QMessageBox::StandardButton Show(const std::string& text, PromptIcon icon, Kind kind);
    QMessageBox* MakeBox(const std::string& text, PromptIcon icon, Kind kind);
    // A lane's box: named by its port, placed clear of its row and of the
    // other lanes' boxes.
    void PlaceLaneBox(QMessageBox* box, int slot);

    QPointer<QWidget> m_parent;
    std::atomic<bool> m_bClosing{false};
    QList<QPointer<QMessageBox>> m_laneBoxes;  // UI thread only
    std::atomic<bool> m_bOkCancel{false};
    RowLocator m_rowLocator;
    ShownHook m_hook = nullptr;
    void* m_hookArg = nullptr;
};

}  // namespace pelmo::gui
