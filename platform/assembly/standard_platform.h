// The system's own implementation of every outside library, built from the
// installation settings, for a front end to install with InstallPlatform.
#pragma once

#include <memory>
#include <string>

#include "core/platform_api/platform.h"
#include "core/settings/installation_settings.h"

namespace pelmo {

class StandardPlatform {
  public:
    // Builds every library from `settings`; the prompt (the front end's,
    // which must outlive this object) goes into the record as it is. Empty
    // settings give each library its own default (the registry folder under
    // $XDG_RUNTIME_DIR, no debug log files, no CA file).
    StandardPlatform(const InstallationSettings& settings, Prompt* prompt);
    // Destroys the libraries in the reverse order of their use: the FOTA
    // client first (it waits for its workers), the flash library last.
    // Callers uninstall the record (and stop every lane) before this.
    ~StandardPlatform();
    StandardPlatform(const StandardPlatform&) = delete;
    StandardPlatform& operator=(const StandardPlatform&) = delete;

    // Pointers into this object; valid for its life.
    const Platform& platform() const { return m_platform; }

    // Where the libraries write: the debug log of the log library, the
    // flash library's log, and the device-registry folder in use.
    const std::string& EbootLogFile() const { return m_strEbootLog; }
    const std::string& FlashLogFile() const { return m_strFlashLog; }
    const std::string& RegistryFolder() const { return m_strRegistry; }
    // The upgrade history's local file (for a server: the bench's outbox).
    const std::string& HistoryFile() const { return m_strHistoryFile; }
    // Empty when the registry folder may be used (it is created 0700 when
    // missing); else the user's text naming the folder and what to do. A
    // front end shows it and ends: with a refused folder no device of the
    // registry is listed.
    const std::string& RegistryProblem() const { return m_strRegistryProblem; }
    // Empty when the reporting settings (webhook, metrics) can be used, or
    // none is set; else the user's text of what is wrong. What has a
    // problem is left off: the front end says so.
    const std::string& ReportingProblem() const { return m_strReportingProblem; }
    // "http://127.0.0.1:9464/metrics" while the metrics are served; empty
    // when MetricsListen is not set (or could not be used).
    const std::string& MetricsUrl() const { return m_strMetricsUrl; }

  private:
    struct Libraries;
    std::string m_strEbootLog;
    std::string m_strFlashLog;
    std::string m_strRegistry;
    std::string m_strHistoryFile;
    std::string m_strRegistryProblem;
    std::string m_strReportingProblem;
    std::string m_strMetricsUrl;
    std::unique_ptr<Libraries> m_libs;
    Platform m_platform;
};

// Reads the installation settings file beside `exePath`, installs it
// (InstallInstallation) and returns it. Front ends call this first.
InstallationSettings LoadAndInstallInstallation(const std::string& exePath);

}  // namespace pelmo
