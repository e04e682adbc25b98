// pelmo: the desktop application.
#include <QApplication>
#include <cstdio>
#include <string>

#include "core/network/fota_signing.h"
#include "core/page/page_controller.h"
#include "core/platform_api/platform.h"
#include "core/ports/bench_positions.h"
#include "core/settings/installation_settings.h"
#include "gui/app/qt_prompt.h"
#include "gui/app/tavrin_app.h"
#include "gui/ui/desktop_look.h"
#include "platform/assembly/page_services.h"
#include "platform/assembly/standard_platform.h"
#include "platform/os/linux_os_services.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelmo"));
    QApplication::setQuitOnLastWindowClosed(true);
    pelmo::gui::ApplyDesktopLook();

    pelmo::LinuxOsServices bootstrapOs(pelmo::OsConfig{});
    const pelmo::InstallationSettings install =
        pelmo::LoadAndInstallInstallation(bootstrapOs.GetExecutablePath());

    pelmo::gui::QtPrompt prompt;
    if (!install.strProblem.empty()) {
        std::fprintf(stderr, "pelmo: %s\n", install.strProblem.c_str());
        prompt.MessageBox(install.strProblem, pelmo::PromptIcon::None);
        return 2;
    }
    pelmo::StandardPlatform platform(install, &prompt);
    if (!platform.RegistryProblem().empty()) {
        std::fprintf(stderr, "pelmo: %s\n", platform.RegistryProblem().c_str());
        prompt.MessageBox(platform.RegistryProblem(), pelmo::PromptIcon::None);
        return 2;
    }
    pelmo::InstallPlatform(platform.platform());
    if (!platform.ReportingProblem().empty()) {
        const std::string text = platform.ReportingProblem() +
                                 "\nUpgrades go on, but their results are not reported there.";
        std::fprintf(stderr, "pelmo: %s\n", text.c_str());
        prompt.MessageBox(text, pelmo::PromptIcon::None);
    }

    std::string error = pelmo::LoadAndInstallBenchPositions(install.strBenchPositions);
    if (!error.empty()) {
        std::fprintf(stderr, "pelmo: bench positions: %s\n", error.c_str());
        prompt.MessageBox("The bench positions cannot be read: " + error +
                              "\nHandsets are shown without their positions.",
                          pelmo::PromptIcon::Warning);
    }
    if (!pelmo::LoadFotaSigningKeys(install.strFotaKeyFolder, &error)) {
        std::fprintf(stderr, "pelmo: FOTA requests cannot be signed: %s\n", error.c_str());
    }

    int status = 0;
    {
        pelmo::gui::CTavrinApp app(
            [](std::function<void()> openSessionDelete) {
                return pelmo::DefaultPageServices(std::move(openSessionDelete));
            },
            &prompt);
        if (app.InitInstance()) status = QApplication::exec();
        app.ExitInstance();
    }
    pelmo::UnloadFotaSigningKeys();
    pelmo::InstallPlatform(pelmo::Platform{});
    return status;
}
