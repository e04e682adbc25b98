// The login dialog: server, user name and password, OK and Quit.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QLabel;

namespace pelmo::gui {

class CSkinButton;

class CLoginDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kWidthDu = 213;
    static constexpr int kHeightDu = 148;

    explicit CLoginDlg(QWidget* parent = nullptr);

    // Data exchange: set before exec(), read after it.
    void SetValues(int serverPosition, const QString& userName);
    int ServerPosition() const;
    QString UserName() const;
    // The typed password as UTF-8. The widget is cleared at once; the
    // caller wipes the bytes after the check.
    QByteArray TakePassword();

    QComboBox* ServerBox() const { return m_server; }
    QLineEdit* UserNameEdit() const { return m_userName; }
    QLineEdit* PasswordEdit() const { return m_password; }
    CSkinButton* OkButton() const { return m_ok; }
    CSkinButton* QuitButton() const { return m_quit; }

  private:
    QLabel* m_header = nullptr;
    QComboBox* m_server = nullptr;
    QLineEdit* m_userName = nullptr;
    QLineEdit* m_password = nullptr;
    CSkinButton* m_ok = nullptr;
    CSkinButton* m_quit = nullptr;
};

}  // namespace pelmo::gui
