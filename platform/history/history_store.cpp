/*
 * Turns the installation's settings into an upgrade history: a PostgresHistory when the database
 * setting is a PostgreSQL URI, otherwise an SqliteHistory. Both get their local file from
 * LocalHistoryFile, so a server's outbox lies where the plain file would by default.
 */
#include "platform/history/history_store.h"

#include <cstdlib>

#include "platform/history/postgres_history.h"
#include "platform/history/sqlite_history.h"

namespace pelmo::history {

namespace {

constexpr const char* kFileName = "history.sqlite";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string DefaultStateFolder() {
    std::string state = Env("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over in favour of HOME, as is an unset one.
    if (!state.empty() && state[0] == '/') return state + "/pelmo";
    std::string home = Env("HOME");
    return home.empty() ? std::string() : home + "/.local/state/pelmo";
}

std::string LocalHistoryFile(const HistorySettings& settings) {
    if (!settings.strDatabase.empty() && !IsPostgresUri(settings.strDatabase)) {
        return settings.strDatabase;
    }
    std::string folder =
        settings.strStateFolder.empty() ? DefaultStateFolder() : settings.strStateFolder;
    // With no folder known, the bare name lands in the process's current directory.
    if (folder.empty()) return kFileName;
    return folder.back() == '/' ? folder + kFileName : folder + "/" + kFileName;
}

std::unique_ptr<UpgradeHistory> MakeUpgradeHistory(const HistorySettings& settings) {
    if (IsPostgresUri(settings.strDatabase)) {
        PostgresConfig config;
        config.strUri = settings.strDatabase;
        config.strCaFile = settings.strCaFile;
        config.strLocalFile = LocalHistoryFile(settings);
        return std::make_unique<PostgresHistory>(config);
    }
    return std::make_unique<SqliteHistory>(LocalHistoryFile(settings));
}

}  // namespace pelmo::history
