// CHistoryDlg: the upgrade history, filtered by handset, date and outcome,
// with its export as CSV. It reads the history through the system.
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace pelmo::gui {

class CHistoryDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CHistoryDlg(QWidget* parent = nullptr);
    ~CHistoryDlg() override;

    // Starts a query with the filter as typed, off the UI thread (a history
    // server that is away may keep it for its connect timeout); the status
    // line says it is searching, and the table is filled when the answer
    // comes. The newest query's answer is the one shown. False when the
    // filter does not read (the status line says why).
    bool Refresh();
    // A query started and not answered yet.
    bool IsLoading() const { return m_bLoading; }
    // The last answer's status: 0, or the failure (a partial answer, a
    // server away, is shown with its cause).
    int LastStatus() const { return m_nLastStatus; }
    // Writes the attempts shown as CSV to `path` (a temporary file renamed
    // over it); false with *error set when it could not be written.
    bool ExportCsvTo(const QString& path, QString* error) const;

    QLineEdit* ImeiEdit() const { return m_imei; }
    QLineEdit* SinceEdit() const { return m_since; }
    QCheckBox* FailedOnlyBox() const { return m_failedOnly; }
    QPushButton* SearchButton() const { return m_search; }
    QPushButton* ExportButton() const { return m_export; }
    QTableWidget* Table() const { return m_table; }
    QLabel* StatusText() const { return m_status; }
    const std::vector<AttemptRecord>& Attempts() const { return m_attempts; }

  private:
    void OnExport();
    void OnAnswer(uint64_t query, int status, std::vector<AttemptRecord> attempts,
                  const std::string& cause);
    void Fill();

    QLineEdit* m_imei = nullptr;
    QLineEdit* m_since = nullptr;
    QCheckBox* m_failedOnly = nullptr;
    QPushButton* m_search = nullptr;
    QPushButton* m_export = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    std::vector<AttemptRecord> m_attempts;
    // The queries' threads reach the window through this, on the UI thread
    // only; it is null once the window is gone.
    std::shared_ptr<QPointer<CHistoryDlg>> m_self;
    uint64_t m_nQuery = 0;
    bool m_bLoading = false;
    int m_nLastStatus = 0;
};

}  // namespace pelmo::gui
