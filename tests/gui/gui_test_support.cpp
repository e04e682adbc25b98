#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/lane/slot_rules.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"

namespace pelmo::test {

QString SaveScreenshot(QWidget* widget, const QString& name) {
    QString dir = qEnvironmentVariable("PELMO_BUILD_DIR");
    if (dir.isEmpty()) dir = QStringLiteral(PELMO_TEST_BUILD_DIR);
    dir += QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    widget->grab().save(path);
    return path;
}

ModalDriver::ModalDriver() {
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
    m_timer.start();
}

void ModalDriver::Poll() {
    if (m_steps.empty()) return;
    QWidget* modal = QApplication::activeModalWidget();
    // Without a visible modal window the step stays queued for a later tick.
    if (modal == nullptr || !modal->isVisible()) return;
    // The step leaves the queue before it runs. It may open a nested modal loop in which Poll is
    // called again, and that call must find the next step and not this one.
    Step step = std::move(m_steps.front());
    m_steps.pop_front();
    step(modal);
}

int ScriptedLoginLibrary::DATASPEC_CHECKUSERNAMEANDPASSWORD(int32_t serverNumber, int32_t position,
                                                            const char* userName,
                                                            const char* password, char* accountOut,
                                                            char* passwordOut, int32_t* valueOut) {
    calls.push_back({serverNumber, position, userName, password});
    // Each call uses up one scripted code, and an empty script means success: with codes {5}, the
    // first call returns 5 and the second 0.
    int code = 0;
    if (!codes.empty()) {
        code = codes.front();
        codes.pop_front();
    }
    if (valueOut != nullptr) *valueOut = 0;
    // On a failure code the caller's two text buffers are left untouched.
    if (code == 0) {
        std::snprintf(accountOut, kLoginTextSize, "%s", account.c_str());
        std::snprintf(passwordOut, kLoginTextSize, "%s", accountPassword.c_str());
    }
    return code;
}

int VersionedFlashLibrary::FTL_GetDAInfo(FtlDaHandle, DaInfo* info) {
    std::snprintf(info->strVersion, sizeof info->strVersion, "%s", daVersion.c_str());
    return 0;
}

int VersionedFlashLibrary::FTL_GetLibraryVersion(uint32_t* a, uint32_t* b, uint32_t* c,
                                                 uint32_t* d) {
    *a = 2;
    *b = 1;
    *c = 0;
    *d = 4;
    return 0;
}

GuiEnvironment::GuiEnvironment(const std::string& settingsText) : m_saved(ThePlatform()) {
    char pattern[] = "/tmp/pelmo-gui-XXXXXX";
    root = ::mkdtemp(pattern);
    QDir().mkpath(QString::fromStdString(root + "/tool"));
    os.exePath = root + "/tool/pelmo";
    settingsFile = os.exePath + ".ini";
    std::ofstream(settingsFile) << settingsText;

    InstallationSettings install;
    install.strUpgradeHost[0] = "https://sh.upgrade.test";
    install.strUpgradeHost[1] = "https://fr.upgrade.test";
    InstallInstallation(install);

    TheSettings().nProductCount = 0;  // the table is empty until a login installs it
    platform.flash = &flash;
    platform.os = &os;
    platform.clock = &clock;
    platform.prompt = &prompt;
    platform.login = &login;
    InstallPlatform(platform);
}

GuiEnvironment::~GuiEnvironment() {
    ResetSlotTableForTests();
    // The installed platform points at members of this object, so the saved one goes back before
    // they are destroyed.
    InstallPlatform(m_saved);
    InstallInstallation(InstallationSettings{});
    QDir(QString::fromStdString(root)).removeRecursively();
}

PageServices GuiEnvironment::Services() const {
    PageServices services;
    // laneBody is looked up at each call, so a test may set it after Services(). The lambda holds
    // `this`, so the environment must outlive the services.
    services.runLane = [this](int slot) {
        if (laneBody) laneBody(slot);
    };
    services.uploadNckFiles = [] { return true; };
    services.dailyNckUpload = [](const std::tm&) {};
    services.checkDiskSpace = [] {};
    return services;
}

std::string GuiEnvironment::SettingsText() const {
    std::ifstream in(settingsFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void PressKey(QWidget* widget, Qt::Key key) {
    QWidget* top = widget->window();
    top->activateWindow();
    QWindow* window = top->windowHandle();
    // A widget has no window handle until its native window exists, normally once it has been
    // shown.
    if (window == nullptr) {
        ADD_FAILURE() << "no window to press a key on";
        return;
    }
    QTest::keyClick(window, key);
}

QColor CellBackdrop(QTableWidget* list, int row, int column) {
    const QRect cell = list->visualRect(list->model()->index(row, column));
    const QImage shot = list->viewport()->grab().toImage();
    const QPoint at(cell.right() - 5, cell.center().y());
    return shot.rect().contains(at) ? shot.pixelColor(at) : QColor();
}

bool WaitFor(const std::function<bool()>& done, int maxMs) {
    // Counts 5 ms a round, though processing events adds to the sleep, so the real wait can be
    // longer than maxMs but not shorter.
    for (int waited = 0; waited < maxMs; waited += 5) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return done();
}

}  // namespace pelmo::test
