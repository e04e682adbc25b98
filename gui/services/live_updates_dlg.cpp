#include "gui/services/live_updates_dlg.h"

#include <QCheckBox>
#include <QLabel>

#include "gui/ui/artwork.h"
#include "gui/ui/dialog_units.h"
#include "gui/ui/skin_button.h"

namespace pelmo::gui {

CLiveUpdatesDlg::CLiveUpdatesDlg(const QString& prompt, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromLatin1(kLiveUpdatesTitle));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFont(DialogFont());
    const DialogUnits du = DialogUnitsOf(font());
    setFixedSize(du.Size(250, 112));
    // Escape answers "No" here, as in a message box.
    LetEscapeClose(this);

    auto* picture = new QLabel(this);
    picture->setGeometry(du.Rect(9, 9, 28, 28));
    picture->setPixmap(DrawBitmap(kBitmapLiveUpdates, picture->size()));

    m_prompt = new QLabel(prompt, this);
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_prompt->setGeometry(du.Rect(46, 9, 196, 30));
    m_prompt->setWordWrap(true);
    m_prompt->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_dontAsk = new QCheckBox(QString::fromLatin1(kLiveUpdatesDontAskText), this);
    m_dontAsk->setGeometry(du.Rect(46, 44, 196, 10));

    auto* note = new QLabel(QString::fromLatin1(kLiveUpdatesNoteText), this);
    note->setObjectName(QStringLiteral("note"));
    note->setGeometry(du.Rect(46, 60, 196, 18));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* yes = new CSkinButton(QStringLiteral("Yes"), this);
    yes->setObjectName(QStringLiteral("1"));
    yes->SetTemplateRect(du.Rect(72, 90, 50, 14));
    yes->setDefault(true);
    auto* no = new CSkinButton(QStringLiteral("No"), this);
    no->setObjectName(QStringLiteral("2"));
    no->SetTemplateRect(du.Rect(130, 90, 50, 14));
    no->setAutoDefault(false);
    connect(yes, &QPushButton::clicked, this, &QDialog::accept);
    connect(no, &QPushButton::clicked, this, &QDialog::reject);
}

bool CLiveUpdatesDlg::DontAskAgain() const {
    return m_dontAsk->isChecked();
}

bool LiveUpdatesDialogView::Ask(const std::string& prompt, bool* dontAskAgain) {
    CLiveUpdatesDlg dlg(QString::fromStdString(prompt), m_parent);
    // Anything but Accepted counts as no, so closing the window gives the same answer as the No
    // button.
    const bool yes = dlg.exec() == QDialog::Accepted;
    // The box is reported for a no as well as for a yes; a caller that does not need it passes
    // null.
    if (dontAskAgain != nullptr) *dontAskAgain = dlg.DontAskAgain();
    return yes;
}

}  // namespace pelmo::gui
