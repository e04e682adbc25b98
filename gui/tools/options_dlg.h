// COptionsDlg: the run-time switches of TheSettings(). Nothing is written to the
// settings file; the values last until the program ends.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;

namespace pelmo::gui {

class COptionsDlg : public QDialog {
    Q_OBJECT
  public:
    // Copies the values from the globals and the first slot's product.
    explicit COptionsDlg(QWidget* parent = nullptr);

    // Values of the dialog (read after exec()).
    int m_bUpdateFromFota = 0;
    int m_bEmergencyDownload = 0;
    int m_bFormatFat = 0;
    int m_bChangeCuRef = 0;
    QString m_strNewCuRef;
    int m_bDebugOn = 0;
    int m_bLiveUpdatesOn = 0;
    int m_bFatFormatOptional = 0;

    QCheckBox* UpdateFromFotaBox() const { return m_updateFromFota; }
    QCheckBox* EmergencyBox() const { return m_emergency; }
    QCheckBox* FormatFatBox() const { return m_formatFat; }
    QCheckBox* ChangeCuRefBox() const { return m_changeCuRef; }
    QLineEdit* NewCuRefEdit() const { return m_newCuRef; }
    QCheckBox* DebugBox() const { return m_debug; }
    QCheckBox* LiveUpdatesBox() const { return m_liveUpdates; }

    // OK: the dialog's values back into the globals.
    void accept() override;

  private:
    QCheckBox* m_updateFromFota = nullptr;
    QCheckBox* m_emergency = nullptr;
    QCheckBox* m_formatFat = nullptr;
    QCheckBox* m_changeCuRef = nullptr;
    QLineEdit* m_newCuRef = nullptr;
    QCheckBox* m_debug = nullptr;
    QCheckBox* m_liveUpdates = nullptr;
};

// The "&Options" command: the dialog, then the debug-log switch applied
// whichever way it was left.
void RunOptionsCommand(QWidget* parent);

}  // namespace pelmo::gui
