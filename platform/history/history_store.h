// The upgrade history an installation names: `HistoryDatabase` in
// pelmo-install.ini is empty (the file "history.sqlite" in the state
// folder), a path of an SQLite file, or a "postgresql://" URI (the server,
// with the state folder's file as the bench's journal and outbox).
#pragma once

#include <memory>
#include <string>

#include "core/platform_api/upgrade_history.h"
#include "core/settings/installation_settings.h"

namespace pelmo::history {

struct HistorySettings {
    std::string strDatabase;           // HistoryDatabase
    std::string strStateFolder;        // StateFolder; empty: DefaultStateFolder()
    std::string strCaFile;             // CaFile
    std::string strWebhookUrl;         // WebhookUrl; empty: no webhook
    std::string strWebhookSecretFile;  // WebhookSecretFile
    // False: ended attempts are queued for the webhook but sent by another
    // run (a command that only reads the history).
    bool bSendWebhooks = true;
};

// The history settings of an installation.
HistorySettings HistorySettingsOf(const InstallationSettings& install);

// Why the webhook settings cannot be used, in the user's words; empty when
// they can or when no webhook is set. MakeUpgradeHistory leaves out a
// webhook that has a problem.
std::string WebhookSettingsProblem(const HistorySettings& settings);

// $XDG_STATE_HOME/pelmo, else $HOME/.local/state/pelmo; empty when neither
// is set.
std::string DefaultStateFolder();

// The local file the settings give (also for a server: its outbox).
std::string LocalHistoryFile(const HistorySettings& settings);

// Nothing is opened here: see UpgradeHistory::HistoryOpen. With a webhook,
// its sender starts once the history is open.
std::unique_ptr<UpgradeHistory> MakeUpgradeHistory(const HistorySettings& settings);

}  // namespace pelmo::history
