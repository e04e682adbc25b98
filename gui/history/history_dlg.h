// CHistoryDlg: the upgrade history, filtered by handset, date and outcome,
// with its export as CSV. It reads the history through the system.
#pragma once

#include <QDialog>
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

    // Queries with the filter as typed and fills the table. False when the
    // filter does not read (the status line says why) or the query failed.
    bool Refresh();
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
    void Fill();

    QLineEdit* m_imei = nullptr;
    QLineEdit* m_since = nullptr;
    QCheckBox* m_failedOnly = nullptr;
    QPushButton* m_search = nullptr;
    QPushButton* m_export = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    std::vector<AttemptRecord> m_attempts;
};

}  // namespace pelmo::gui
