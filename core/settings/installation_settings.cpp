#include "core/settings/installation_settings.h"

#include "core/settings/ini_file.h"

namespace pelmo {

namespace {

constexpr const char* kSection = "INSTALL";

InstallationSettings g_installation;

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Values are read uncut: a path cut at 259 characters would name another file.
std::string ReadPath(const IniDocument& ini, const char* key, const std::string& base) {
    std::string value = ini.ReadText(kSection, key, "");
    if (value.empty() || value[0] == '/') return value;
    return base + value;
}

}  // namespace

std::string InstallationSettingsPath(const std::string& exePath) {
    return FolderOf(exePath) + "pelmo-install.ini";
}

InstallationSettings LoadInstallationSettings(const std::string& path) {
    IniDocument ini = IniDocument::Load(path);
    std::string base = FolderOf(path);
    InstallationSettings s;
    s.strFile = path;
    s.strLoginUrl[0] = ini.ReadText(kSection, "LoginUrl1", "");
    s.strLoginUrl[1] = ini.ReadText(kSection, "LoginUrl2", "");
    s.strUpgradeHost[0] = ini.ReadText(kSection, "UpgradeHost1", "");
    s.strUpgradeHost[1] = ini.ReadText(kSection, "UpgradeHost2", "");
    s.strFotaUrl = ini.ReadText(kSection, "FotaUrl", "");
    s.strLiveUpdateHost = ini.ReadText(kSection, "LiveUpdateHost", "");
    s.strCaFile = ReadPath(ini, "CaFile", base);
    s.strSlaKeyFile = ReadPath(ini, "SlaKeyFile", base);
    s.strFotaKeyFolder = ReadPath(ini, "FotaKeyFolder", base);
    s.strInstallerPublicKey = ReadPath(ini, "InstallerPublicKey", base);
    s.strPackagePublicKey = ReadPath(ini, "PackagePublicKey", base);
    s.strDeviceRegistry = ReadPath(ini, "DeviceRegistry", base);
    s.strLogFolder = ReadPath(ini, "LogFolder", base);
    s.strFotaSessionFolder = ReadPath(ini, "FotaSessionFolder", base);
    s.strUploadOutbox = ReadPath(ini, "UploadOutbox", base);
    s.strStateFolder = ReadPath(ini, "StateFolder", base);
    // A server's URI is taken as it stands; a file name like every path.
    std::string history = ini.ReadText(kSection, "HistoryDatabase", "");
    s.strHistoryDatabase = history.find("://") != std::string::npos
                               ? history
                               : ReadPath(ini, "HistoryDatabase", base);
    s.bSkipUnchangedBlocks = ini.ReadInt(kSection, "SkipUnchangedBlocks", 1) != 0;
    s.strWebhookUrl = ini.ReadText(kSection, "WebhookUrl", "");
    s.strWebhookSecretFile = ReadPath(ini, "WebhookSecretFile", base);
    s.strMetricsListen = ini.ReadText(kSection, "MetricsListen", "");
    return s;
}

const InstallationSettings& TheInstallation() {
    return g_installation;
}

void InstallInstallation(const InstallationSettings& settings) {
    g_installation = settings;
}

}  // namespace pelmo
