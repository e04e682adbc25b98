#include "gui/app/login_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "gui/ui/artwork.h"
#include "gui/ui/dialog_units.h"
#include "gui/ui/skin_button.h"

namespace pelmo::gui {

CLoginDlg::CLoginDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Login Pelmo"));
    setObjectName(QStringLiteral("174"));
    setFont(DialogFont());
    const DialogUnits du = DialogUnitsOf(font());
    setFixedSize(du.Size(kWidthDu, kHeightDu));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    LetEscapeClose(this);

    m_header = new QLabel(this);
    m_header->setObjectName(QStringLiteral("2222"));
    // The header runs across the whole width of the dialog.
    const QRect headerRect = du.Rect(0, 0, kWidthDu, 37);
    m_header->setGeometry(QRect(0, 0, width(), headerRect.height()));
    m_header->setPixmap(DrawBitmap(kBitmapLoginHeader, m_header->size()));

    auto label = [&](const char* text, int l, int t, int w, int h) {
        auto* item = new QLabel(QString::fromLatin1(text), this);
        item->setGeometry(du.Rect(l, t, w, h));
        item->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return item;
    };
    QLabel* serverLabel = label("Server :", 26, 50, 41, 9);
    QLabel* userLabel = label("User name:", 26, 70, 41, 9);
    QLabel* passwordLabel = label("Password:", 26, 89, 41, 9);

    m_server = new QComboBox(this);
    m_server->setObjectName(QStringLiteral("1005"));
    m_server->addItem(QStringLiteral("Shanghai Server"));
    m_server->addItem(QStringLiteral("France Server"));
    // A drop-down's rectangle includes its open list; the closed box is one
    // line high.
    const QRect serverRect = du.Rect(71, 48, 111, 49);
    m_server->setGeometry(serverRect.x(), serverRect.y() - 2, serverRect.width(), du.Y(12) + 4);

    m_userName = new QLineEdit(this);
    m_userName->setObjectName(QStringLiteral("1019"));
    m_userName->setGeometry(du.Rect(71, 68, 111, 12));
    m_userName->setMaxLength(259);

    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("1020"));
    m_password->setGeometry(du.Rect(71, 88, 111, 12));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMaxLength(259);

    // The labels stretch down so their text sits beside the fields' middle.
    serverLabel->setGeometry(serverLabel->x(), m_server->y(), serverLabel->width(),
                             m_server->height());
    userLabel->setGeometry(userLabel->x(), m_userName->y(), userLabel->width(),
                           m_userName->height());
    passwordLabel->setGeometry(passwordLabel->x(), m_password->y(), passwordLabel->width(),
                               m_password->height());
    serverLabel->setBuddy(m_server);
    userLabel->setBuddy(m_userName);
    passwordLabel->setBuddy(m_password);

    m_ok = new CSkinButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("1"));
    m_ok->SetTemplateRect(du.Rect(26, 124, 50, 14));
    m_ok->setDefault(true);
    m_quit = new CSkinButton(QStringLiteral("Quit"), this);
    m_quit->setObjectName(QStringLiteral("2"));
    m_quit->SetTemplateRect(du.Rect(132, 124, 50, 14));
    m_quit->setAutoDefault(false);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_quit, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(m_server, m_userName);
    setTabOrder(m_userName, m_password);
    setTabOrder(m_password, m_ok);
    setTabOrder(m_ok, m_quit);
}

// Any position other than 1 selects the first server. The password is always emptied, and the
// focus goes to the first field still to be filled: the user name if it is empty, otherwise the
// password.
void CLoginDlg::SetValues(int serverPosition, const QString& userName) {
    m_server->setCurrentIndex(serverPosition == 1 ? 1 : 0);
    m_userName->setText(userName);
    m_password->clear();
    if (userName.isEmpty()) {
        m_userName->setFocus();
    } else {
        m_password->setFocus();
    }
}

// Gives only 0 or 1; an index of -1, when nothing is selected, also becomes 0.
int CLoginDlg::ServerPosition() const {
    return m_server->currentIndex() == 1 ? 1 : 0;
}

QString CLoginDlg::UserName() const {
    return m_userName->text();
}

// Works once per entry: the field is empty afterwards, so a second call returns an empty array.
QByteArray CLoginDlg::TakePassword() {
    QString text = m_password->text();
    // Converted before the field is overwritten. The field's limit counts UTF-16 units, not bytes:
    // 259 of them can take up to 777 bytes here.
    QByteArray utf8 = text.toUtf8();
    // Overwrite the widget's copy before dropping it.
    m_password->setText(QString(text.size(), QChar(u' ')));
    m_password->clear();
    text.fill(QChar(u'\0'));
    return utf8;
}

}  // namespace pelmo::gui
