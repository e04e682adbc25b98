// The upgrade history an installation names: `HistoryDatabase` in
// pelmo-install.ini is empty (the file "history.sqlite" in the state
// folder), a path of an SQLite file, or a "postgresql://" URI (the server,
// with the state folder's file as the bench's journal and outbox).
#pragma once

#include <memory>
#include <string>

#include "core/platform_api/upgrade_history.h"

namespace pelmo::history {

struct HistorySettings {
    std::string strDatabase;     // HistoryDatabase
    std::string strStateFolder;  // StateFolder; empty: DefaultStateFolder()
    std::string strCaFile;       // CaFile
};

// $XDG_STATE_HOME/pelmo, else $HOME/.local/state/pelmo; empty when neither
// is set.
std::string DefaultStateFolder();

// The local file the settings give (also for a server: its outbox).
std::string LocalHistoryFile(const HistorySettings& settings);

// Nothing is opened here: see UpgradeHistory::HistoryOpen.
std::unique_ptr<UpgradeHistory> MakeUpgradeHistory(const HistorySettings& settings);

}  // namespace pelmo::history
