#include "core/settings/installation_settings.h"

#include <algorithm>
#include <optional>

#include "core/settings/ini_file.h"

namespace pelmo {

namespace {

constexpr const char* kSection = "INSTALL";
constexpr const char* kDefaultBenchPositions = "../settings/bench-positions.ini";

InstallationSettings g_installation;

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Values are read uncut: a path cut at 259 characters would name another
// file, and so would one cut at a NUL byte.
class SettingsReader {
  public:
    SettingsReader(const IniDocument& ini, InstallationSettings& s) : m_ini(ini), m_s(s) {}

    std::string Text(const char* key) {
        std::string value = m_ini.ReadText(kSection, key, "");
        if (value.find('\0') == std::string::npos) return value;
        Refuse(std::string(key) + " in " + m_s.strFile + " holds a NUL byte");
        return std::string();
    }
    // A count within [low, high] written in decimal; `def` when the key is
    // missing or empty, and also when the value is refused.
    int Count(const char* key, int def, int low, int high) {
        const std::string value = Text(key);
        if (value.empty()) return def;
        if (std::optional<int64_t> count = ParseDecimal(value, low, high)) {
            return static_cast<int>(*count);
        }
        Refuse(std::string(key) + " in " + m_s.strFile + " is '" + value +
               "': it takes a decimal number from " + std::to_string(low) + " to " +
               std::to_string(high));
        return def;
    }
    std::string Path(const char* key, const std::string& base) {
        std::string value = Text(key);
        if (value.empty() || value[0] == '/') return value;
        return base + value;
    }

  private:
    // The first refusal is the one reported.
    void Refuse(const std::string& why) {
        if (m_s.strProblem.empty()) m_s.strProblem = why;
    }

    const IniDocument& m_ini;
    InstallationSettings& m_s;
};

}  // namespace

std::string InstallationSettingsPath(const std::string& exePath) {
    return FolderOf(exePath) + "pelmo-install.ini";
}

InstallationSettings LoadInstallationSettings(const std::string& path) {
    IniDocument ini = IniDocument::Load(path);
    std::string base = FolderOf(path);
    InstallationSettings s;
    s.strFile = path;
    SettingsReader read(ini, s);
    s.strLoginUrl[0] = read.Text("LoginUrl1");
    s.strLoginUrl[1] = read.Text("LoginUrl2");
    s.strUpgradeHost[0] = read.Text("UpgradeHost1");
    s.strUpgradeHost[1] = read.Text("UpgradeHost2");
    s.strFotaUrl = read.Text("FotaUrl");
    s.strLiveUpdateHost = read.Text("LiveUpdateHost");
    s.strCaFile = read.Path("CaFile", base);
    s.strSlaKeyFile = read.Path("SlaKeyFile", base);
    s.strFotaKeyFolder = read.Path("FotaKeyFolder", base);
    s.strInstallerPublicKey = read.Path("InstallerPublicKey", base);
    s.strPackagePublicKey = read.Path("PackagePublicKey", base);
    s.strDeviceRegistry = read.Path("DeviceRegistry", base);
    s.strLogFolder = read.Path("LogFolder", base);
    s.strFotaSessionFolder = read.Path("FotaSessionFolder", base);
    s.strUploadOutbox = read.Path("UploadOutbox", base);
    s.strStateFolder = read.Path("StateFolder", base);
    // A server's URI is taken as it stands; a file name like every path.
    std::string history = read.Text("HistoryDatabase");
    s.strHistoryDatabase =
        history.find("://") != std::string::npos ? history : read.Path("HistoryDatabase", base);
    s.bSkipUnchangedBlocks = ini.ReadInt(kSection, "SkipUnchangedBlocks", 1) != 0;
    s.strWebhookUrl = read.Text("WebhookUrl");
    s.strWebhookSecretFile = read.Path("WebhookSecretFile", base);
    s.strMetricsListen = read.Text("MetricsListen");
    // Beside the other settings files, which an installed bench keeps in
    // the settings folder next to tool/.
    s.strBenchPositions = read.Path("BenchPositions", base);
    if (s.strBenchPositions.empty()) s.strBenchPositions = base + kDefaultBenchPositions;
    s.nRetryBeforeWrite =
        std::clamp(ini.ReadInt(kSection, "RetryBeforeWrite", 0), 0, kMaxRetryBeforeWrite);
    s.nMaxHandsets = read.Count("MaxHandsets", kDefaultMaxHandsets, 1, kMaxHandsetsLimit);
    return s;
}

const InstallationSettings& TheInstallation() {
    return g_installation;
}

void InstallInstallation(const InstallationSettings& settings) {
    g_installation = settings;
}

}  // namespace pelmo
