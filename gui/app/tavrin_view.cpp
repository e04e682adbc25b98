#include "gui/app/tavrin_view.h"

#include <QTabBar>
#include <QTabWidget>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/lane/product_table.h"
#include "core/platform_api/platform.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "gui/app/login_dialog.h"
#include "gui/page/upgrade_dlg.h"
#include "gui/ui/dialog_units.h"

namespace pelmo::gui {

namespace {

// Overwrites a secret so it does not outlive its use in freed memory.
void Wipe(void* data, size_t size) {
    // A plain memset on a buffer that is not read again may be dropped by the optimiser;
    // explicit_bzero may not.
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

// Returned when the program runs without a login library: nothing can
// accept the credentials.
constexpr int kNoLoginLibrary = -1;

}  // namespace

CTavrinView::CTavrinView(PageServices services, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("101"));
    m_page = new CUpgradeDlg(std::move(services), this);
    m_page->hide();
}

bool CTavrinView::OnCreate() {
    const int32_t server = TheSettings().nServer;
    CLoginDlg dlg(window());
    dlg.SetValues(server == 5 ? 1 : 0, QString::fromStdString(TheSettings().strUserName.Get()));
    if (dlg.exec() != QDialog::Accepted) return false;

    for (;;) {
        const std::string userName = dlg.UserName().toStdString();
        const int position = dlg.ServerPosition();
        TheSettings().strUserName.Set(userName);
        TheSettings().nServer = position + 4;

        QByteArray password = dlg.TakePassword();
        char account[kLoginTextSize] = {};
        char accountPassword[kLoginTextSize] = {};
        int32_t value = 0;
        LoginLibrary* login = ThePlatform().login;
        const int code = login != nullptr
                             ? login->DATASPEC_CHECKUSERNAMEANDPASSWORD(
                                   TheSettings().nServer, position, userName.c_str(),
                                   password.constData(), account, accountPassword, &value)
                             : kNoLoginLibrary;
        Wipe(password.data(), static_cast<size_t>(password.size()));
        password.clear();

        if (code != 0) {
            Wipe(account, sizeof account);
            Wipe(accountPassword, sizeof accountPassword);
            // The box's text blames the credentials whatever failed; the log
            // says what did.
            if (login != nullptr && ThePlatform().eboot != nullptr) {
                const std::string cause = "login failed (code " + std::to_string(code) +
                                          "): " + login->DescribeLoginStatus(code);
                ThePlatform().eboot->EbootLogLine(cause.c_str());
            }
            char text[160];
            std::snprintf(text, sizeof text, kWrongLoginText, code);
            if (Prompt* prompt = ThePlatform().prompt) prompt->MessageBox(text, PromptIcon::None);
            // Back with the server and user name typed last.
            if (dlg.exec() != QDialog::Accepted) return false;
            continue;
        }

        account[kLoginTextSize - 1] = '\0';
        accountPassword[kLoginTextSize - 1] = '\0';
        TheSettings().strServerUser.Set(account);
        TheSettings().strServerPassword.Set(accountPassword);
        Wipe(account, sizeof account);
        Wipe(accountPassword, sizeof accountPassword);
        break;
    }

    InstallProductTable();
    m_bLoggedIn = true;
    const InstallationSettings& installation = TheInstallation();
    TheSettings().strUpgradeUrl.Set(
        installation.strUpgradeHost[TheSettings().nServer == 4 ? 0 : 1] + kUpgradeUrlPath);

    m_tab = new QTabWidget(this);
    m_tab->setObjectName(QStringLiteral("1002"));
    m_tab->setUsesScrollButtons(false);
    m_tab->tabBar()->setExpanding(false);
    // One page and no caption: no tab header to show.
    m_tab->setTabBarAutoHide(true);
    m_tab->addTab(m_page, QString());
    m_page->OnInitDialog();
    m_tab->show();
    m_page->show();
    return true;
}

void CTavrinView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout manages the tab, so it is fitted by hand; a resize can arrive before the login has
    // made it.
    if (m_tab != nullptr) m_tab->setGeometry(rect());
}

void CTavrinView::OnInitialUpdate() {
    if (m_tab != nullptr) {
        m_tab->adjustSize();
        const QSize fit = m_tab->sizeHint().expandedTo(m_tab->minimumSizeHint());
        m_tab->setGeometry(QRect(QPoint(0, 0), fit));
        // The fitted size is the default and the smallest; the page grows
        // with the window.
        setMinimumSize(fit);
        resize(fit);
    } else {
        setFixedSize(DefaultDialogUnits().Size(kFormWidthDu, kFormHeightDu));
    }
}

}  // namespace pelmo::gui
