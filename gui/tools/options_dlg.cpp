#include "gui/tools/options_dlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>

#include "core/lane/product_table.h"
#include "core/settings/settings.h"
#include "gui/ui/dialog_units.h"
#include "gui/ui/skin_button.h"

namespace pelmo::gui {

COptionsDlg::COptionsDlg(QWidget* parent) : QDialog(parent) {
    m_bUpdateFromFota = TheSettings().bUpdateFromFota;
    m_bEmergencyDownload = TheSettings().bEmergencyDownload;
    m_bFormatFat = TheSettings().bFormatFat;
    m_bChangeCuRef = TheSettings().bChangeCuRef;
    m_strNewCuRef = QString::fromStdString(g_strNewCuRef.Get());
    m_bDebugOn = TheSettings().bDebugOn;
    m_bLiveUpdatesOn = TheSettings().bLiveUpdatesOn;
    m_bFatFormatOptional = TheSettings().nProductCount > 0 ? SlotProduct(0).bFatFormatOptional : 0;

    setWindowTitle(QStringLiteral("Options Dialog"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    LetEscapeClose(this);
    setFont(DialogFont());
    const DialogUnits du = DialogUnitsOf(font());
    setFixedSize(du.Size(214, 118));

    auto* group = new QGroupBox(QStringLiteral("Option"), this);
    group->setGeometry(du.Rect(7, 7, 200, 82));

    auto box = [&](const char* text, int top, int checked) {
        auto* item = new QCheckBox(QString::fromLatin1(text), this);
        item->setGeometry(du.Rect(16, top, 100, 10));
        item->setChecked(checked != 0);
        return item;
    };
    m_updateFromFota = box("Update from FOTA", 20, m_bUpdateFromFota);
    m_emergency = box("Emergency download mode", 34, m_bEmergencyDownload);
    m_formatFat = box("Format fat", 48, m_bFormatFat);
    m_changeCuRef = box("Change CU reference", 62, m_bChangeCuRef);
    m_newCuRef = new QLineEdit(m_strNewCuRef, this);
    m_newCuRef->setGeometry(du.Rect(118, 61, 80, 12));
    m_newCuRef->setMaxLength(259);

    // Members that pass through unchanged; their boxes never show.
    m_debug = box("Create debug log files", 76, m_bDebugOn);
    m_debug->setVisible(false);
    m_liveUpdates = box("Detect latest version and prompt Liveupdates", 76, m_bLiveUpdatesOn);
    m_liveUpdates->setVisible(false);

    if (m_bFatFormatOptional == 0) m_formatFat->setChecked(true);
    m_formatFat->setEnabled(m_bFatFormatOptional != 0);

    auto* ok = new CSkinButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->SetTemplateRect(du.Rect(48, 96, 50, 14));
    ok->setDefault(true);
    auto* cancel = new CSkinButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->SetTemplateRect(du.Rect(116, 96, 50, 14));
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void COptionsDlg::accept() {
    m_bUpdateFromFota = m_updateFromFota->isChecked();
    m_bEmergencyDownload = m_emergency->isChecked();
    m_bFormatFat = m_formatFat->isChecked();
    m_bChangeCuRef = m_changeCuRef->isChecked();
    m_strNewCuRef = m_newCuRef->text();

    TheSettings().bUpdateFromFota = m_bUpdateFromFota;
    TheSettings().bEmergencyDownload = m_bEmergencyDownload;
    TheSettings().bFormatFat = m_bFormatFat;
    TheSettings().bChangeCuRef = m_bChangeCuRef;
    g_strNewCuRef.Set(m_strNewCuRef.toStdString());
    // The hidden boxes cannot be changed; their members go back as they came.
    TheSettings().bDebugOn = m_bDebugOn;
    TheSettings().bLiveUpdatesOn = m_bLiveUpdatesOn;
    QDialog::accept();
}

void RunOptionsCommand(QWidget* parent) {
    COptionsDlg dlg(parent);
    dlg.exec();
    // Runs after Cancel too, as the result of exec() is not consulted.
    ApplyDebugLogging();
}

}  // namespace pelmo::gui
