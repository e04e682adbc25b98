// Settings of the installation: where the servers, keys and device registry
// are. One INI file beside the executable ("pelmo-install.ini", section
// "INSTALL"); nothing of this is built into the code. Relative paths are
// taken relative to the folder of that file.
#pragma once

#include <string>

namespace pelmo {

// RetryBeforeWrite above this is taken as this: a handset that fails its
// connect ten times in a row has a fault no retry mends.
constexpr int kMaxRetryBeforeWrite = 10;

// MaxHandsets: the lanes of this bench, one per row of the page and handset
// served at once. Eight unless set; at most 32, the devices one USB host
// takes.
constexpr int kDefaultMaxHandsets = 8;
constexpr int kMaxHandsetsLimit = 32;

struct InstallationSettings {
    std::string strFile;               // the file these were read from
    std::string strLoginUrl[2];        // LoginUrl1, LoginUrl2: login service per server position
    std::string strUpgradeHost[2];     // UpgradeHost1, UpgradeHost2: "https://host[:port]"
    std::string strFotaUrl;            // FotaUrl: base URL of the FOTA service
    std::string strLiveUpdateHost;     // LiveUpdateHost: "https://host[:port]" of the self-update folder
    std::string strCaFile;             // CaFile: PEM bundle that TLS peers are verified against
    std::string strSlaKeyFile;         // SlaKeyFile: private key answering the boot ROM's challenge
    std::string strFotaKeyFolder;      // FotaKeyFolder: the ten signing keys and the client id
    std::string strInstallerPublicKey; // InstallerPublicKey: verifies downloaded installers
    std::string strPackagePublicKey;   // PackagePublicKey: verifies the local package's manifest
    std::string strDeviceRegistry;     // DeviceRegistry: folder of the device registry
    std::string strLogFolder;          // LogFolder: debug logs
    std::string strFotaSessionFolder;  // FotaSessionFolder: downloaded FOTA sessions
    std::string strUploadOutbox;       // UploadOutbox: where the upload program hands NCK files
    std::string strStateFolder;        // StateFolder: what the tool keeps between runs (history)
    std::string strHistoryDatabase;    // HistoryDatabase: empty, an SQLite file or postgresql:// URI
    // SkipUnchangedBlocks: 1 (default) does not send the blocks a handset
    // already holds, verifying the whole region as ever; 0 sends every byte.
    bool bSkipUnchangedBlocks = true;
    std::string strWebhookUrl;         // WebhookUrl: where every ended attempt is POSTed; empty: off
    std::string strWebhookSecretFile;  // WebhookSecretFile: the key that signs those documents
    std::string strMetricsListen;      // MetricsListen: "[address:]port" of /metrics; empty: off
    std::string strBenchPositions;     // BenchPositions: the bench's positions file
    // RetryBeforeWrite: how many times a lane starts again on the same
    // handset after a failure that came before anything was written to it.
    int nRetryBeforeWrite = 0;
    // MaxHandsets: how many lanes the page serves (1..kMaxHandsetsLimit).
    int nMaxHandsets = kDefaultMaxHandsets;
    // Why the settings cannot be used as they stand ("StateFolder in FILE
    // holds a NUL byte"); empty when they can. The setting named is empty.
    std::string strProblem;
};

// Path of the installation settings file for an executable path.
std::string InstallationSettingsPath(const std::string& exePath);

// Reads the file; missing keys stay empty (a missing file gives all empty).
// A value holding a NUL byte, which every file and host name would end at,
// is refused: it stays empty and strProblem names it. So is a MaxHandsets
// that is not a decimal number from 1 to kMaxHandsetsLimit: it stays at
// the default.
InstallationSettings LoadInstallationSettings(const std::string& path);

// The settings in use, installed once at start by the front end.
const InstallationSettings& TheInstallation();
void InstallInstallation(const InstallationSettings& settings);

}  // namespace pelmo
