// CLiveUpdatesDlg: offers a newer build of the tool.
#pragma once

#include <QDialog>

#include "core/network/live_updates.h"

class QCheckBox;
class QLabel;

namespace pelmo::gui {

class CLiveUpdatesDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CLiveUpdatesDlg(const QString& prompt, QWidget* parent = nullptr);

    bool DontAskAgain() const;
    QLabel* PromptField() const { return m_prompt; }
    QCheckBox* DontAskBox() const { return m_dontAsk; }

  private:
    QLabel* m_prompt = nullptr;
    QCheckBox* m_dontAsk = nullptr;
};

// The check's view: shows CLiveUpdatesDlg over `parent`.
class LiveUpdatesDialogView : public LiveUpdatesView {
  public:
    explicit LiveUpdatesDialogView(QWidget* parent) : m_parent(parent) {}
    bool Ask(const std::string& prompt, bool* dontAskAgain) override;

  private:
    QWidget* m_parent;
};

}  // namespace pelmo::gui
