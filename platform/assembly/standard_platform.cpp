#include "platform/assembly/standard_platform.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/settings/private_file.h"
#include "platform/dataspec/https_login_library.h"
#include "platform/eboot/device_registry.h"
#include "platform/eboot/linux_eboot_library.h"
#include "platform/flashlib/serial_flash_library.h"
#include "platform/fota/https_fota_client.h"
#include "platform/history/history_store.h"
#include "platform/inet/curl_file_library.h"
#include "platform/metrics/prometheus_metrics.h"
#include "platform/os/linux_os_services.h"
#include "platform/os/system_clock.h"
#include "platform/sla/openssl_sla_library.h"

namespace pelmo {

namespace {

constexpr const char* kEbootLogName = "pelmo.log";
constexpr const char* kFlashLogName = "flashlib.log";

// An empty folder gives an empty path rather than "/pelmo.log"; "/a" and "/a/" both give
// "/a/pelmo.log".
std::string InFolder(const std::string& folder, const char* name) {
    if (folder.empty()) return std::string();
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

struct StandardPlatform::Libraries {
    std::unique_ptr<flashlib::SerialFlashLibrary> flash;
    std::unique_ptr<OpenSslSlaLibrary> sla;
    std::unique_ptr<FileLibrary> inet;
    std::unique_ptr<LoginLibrary> login;
    std::unique_ptr<LinuxEbootLibrary> eboot;
    std::unique_ptr<LinuxOsServices> os;
    std::unique_ptr<SystemClock> clock;
    std::unique_ptr<fota::HttpsFotaClient> fota;
    std::unique_ptr<UpgradeHistory> history;
    std::unique_ptr<metrics::PrometheusMetrics> metrics;
};

StandardPlatform::StandardPlatform(const InstallationSettings& settings, Prompt* prompt)
    : m_libs(std::make_unique<Libraries>()) {
    m_strRegistry = settings.strDeviceRegistry.empty() ? registry::DefaultRegistryFolder()
                                                       : settings.strDeviceRegistry;
    registry::PrepareRegistryFolder(m_strRegistry, &m_strRegistryProblem);
    if (!settings.strLogFolder.empty()) {
        // Private like the logs in it, when the tool makes it; the
        // package's shared folder keeps its group. The log libraries stay
        // silent when it cannot be made.
        MakePrivateFolders(settings.strLogFolder);
        m_strEbootLog = InFolder(settings.strLogFolder, kEbootLogName);
        m_strFlashLog = InFolder(settings.strLogFolder, kFlashLogName);
    }

    DeviceSources devices;
    devices.registryFolder = m_strRegistry;

    flashlib::SerialFlashLibraryConfig flashConfig;
    flashConfig.registryFolder = m_strRegistry;
    flashConfig.debugLogPath = m_strFlashLog;
    flashConfig.link.skipUnchangedBlocks = settings.bSkipUnchangedBlocks;
    m_libs->flash = std::make_unique<flashlib::SerialFlashLibrary>(flashConfig);

    m_libs->sla = std::make_unique<OpenSslSlaLibrary>(SlaConfig{settings.strSlaKeyFile});
    m_libs->inet = inet::MakeFileLibrary(settings);
    m_libs->login = dataspec::MakeLoginLibrary(settings);
    m_libs->eboot = std::make_unique<LinuxEbootLibrary>(EbootConfig{devices, m_strEbootLog});
    m_libs->os = std::make_unique<LinuxOsServices>(OsConfig{devices});
    m_libs->clock = std::make_unique<SystemClock>();
    m_libs->fota = std::make_unique<fota::HttpsFotaClient>(fota::FotaClientConfigFrom(settings));
    const history::HistorySettings historySettings = history::HistorySettingsOf(settings);
    m_strReportingProblem = history::WebhookSettingsProblem(historySettings);
    m_strHistoryFile = history::LocalHistoryFile(historySettings);
    m_libs->history = history::MakeUpgradeHistory(historySettings);
    if (!settings.strMetricsListen.empty()) {
        std::string problem;
        const std::string version =
            std::to_string(PELMO_VERSION_MAJOR) + "." + std::to_string(PELMO_VERSION_MINOR) + "." +
            std::to_string(PELMO_VERSION_PATCH) + "." + std::to_string(PELMO_VERSION_TWEAK);
        m_libs->metrics =
            metrics::PrometheusMetrics::Serve(settings.strMetricsListen, version, &problem);
        if (m_libs->metrics) {
            m_strMetricsUrl = m_libs->metrics->Url();
        } else {
            m_strReportingProblem += (m_strReportingProblem.empty() ? "" : "; ") + problem;
        }
    }

    m_platform.flash = m_libs->flash.get();
    m_platform.sla = m_libs->sla.get();
    m_platform.inet = m_libs->inet.get();
    m_platform.fota = m_libs->fota.get();
    m_platform.login = m_libs->login.get();
    m_platform.eboot = m_libs->eboot.get();
    m_platform.os = m_libs->os.get();
    m_platform.clock = m_libs->clock.get();
    m_platform.prompt = prompt;
    m_platform.history = m_libs->history.get();
    m_platform.metrics = m_libs->metrics.get();
}

StandardPlatform::~StandardPlatform() {
    m_libs->metrics.reset();
    m_libs->history.reset();
    m_libs->fota.reset();
    m_libs->login.reset();
    m_libs->inet.reset();
    m_libs->sla.reset();
    m_libs->flash.reset();
    m_libs->os.reset();
    m_libs->eboot.reset();
    m_libs->clock.reset();
}

InstallationSettings LoadAndInstallInstallation(const std::string& exePath) {
    InstallationSettings settings = LoadInstallationSettings(InstallationSettingsPath(exePath));
    InstallInstallation(settings);
    return settings;
}

}  // namespace pelmo
