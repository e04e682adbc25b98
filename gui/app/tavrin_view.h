// CTavrinView: the one view of the main window. It owns the upgrade page,
// runs the login and, after it, shows the page inside a one-tab control.
#pragma once

#include <QWidget>

#include "core/page/page_controller.h"

class QTabWidget;

namespace pelmo::gui {

class CUpgradeDlg;

constexpr const char* kUpgradeUrlPath = "/SOFTWAREUPGRADE/SW_LIV/HDT/";
constexpr const char* kWrongLoginText =
    "Wrong server location, user name or password, please try again! (Error code = %d)";

class CTavrinView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kFormWidthDu = 480;
    static constexpr int kFormHeightDu = 235;

    // Constructs the page object, which reads the settings file.
    CTavrinView(PageServices services, QWidget* parent = nullptr);

    // The login loop, then the product table, the upgrade URL, the tab
    // control and the page. True after a successful login.
    bool OnCreate();
    // Sizes the view to fit the page exactly; that size is also its smallest.
    void OnInitialUpdate();

    bool LoggedIn() const { return m_bLoggedIn; }
    CUpgradeDlg* Page() const { return m_page; }
    QTabWidget* Tab() const { return m_tab; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    CUpgradeDlg* m_page = nullptr;
    QTabWidget* m_tab = nullptr;
    bool m_bLoggedIn = false;
};

}  // namespace pelmo::gui
