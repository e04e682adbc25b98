// CSessionDeleteDlg: the FOTA client's download sessions, one row per
// commercial reference and version; the checked ones are deleted.
#pragma once

#include <QDialog>

#include "core/network/disk_guard.h"

class QLabel;
class QTableWidget;

namespace pelmo::gui {

class CSkinButton;

class CSessionDeleteDlg : public QDialog, public SessionDeleteView {
    Q_OBJECT
  public:
    explicit CSessionDeleteDlg(QWidget* parent = nullptr);

    // SessionDeleteView.
    void SetRows(const std::vector<SessionRow>& rows) override;
    int RowCount() override;
    bool IsRowChecked(int row) override;
    void SetStatusText(const std::string& text) override;
    void SetDeleting(bool deleting) override;
    void PumpMessages() override;

    QTableWidget* List() const { return m_list; }
    CSkinButton* DeleteButton() const { return m_delete; }
    CSkinButton* CloseButton() const { return m_close; }
    QLabel* StatusText() const { return m_status; }
    bool IsDeleting() const { return m_bDeleting; }

    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    SessionDeleteController m_controller;
    QTableWidget* m_list = nullptr;
    CSkinButton* m_delete = nullptr;
    CSkinButton* m_close = nullptr;
    QLabel* m_status = nullptr;
    // Set at the first showEvent and not cleared again, so the sessions are listed once per dialog
    // object.
    bool m_bOpened = false;
    bool m_bDeleting = false;
};

}  // namespace pelmo::gui
