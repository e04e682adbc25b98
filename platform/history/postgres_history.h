// The upgrade history of several benches on one PostgreSQL server
// (`HistoryDatabase=postgresql://...`). Every write goes first into the
// bench's own SQLite file, which is the journal and the outbox; a sender
// thread takes the changed attempts to the server in the order they began.
// The server stores an attempt by its UUID, so a change sent twice (the
// bench stopped between the server's commit and its own mark) is stored
// once. While the server cannot be reached nothing is lost and lanes never
// wait for it.
//
// TLS: every TCP connection is verified against the installation's CA
// (sslmode verify-full); a Unix socket has no TLS. The URI must not hold a
// password: libpq reads it from the user's password file.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_api/upgrade_history.h"
#include "platform/history/sqlite_history.h"

struct pg_conn;

namespace pelmo::history {

struct PostgresConfig {
    std::string strUri;        // postgresql://[user@]host[:port]/db[?...]
    std::string strCaFile;     // the installation's CA
    std::string strLocalFile;  // the bench's journal and outbox
    int nRetrySeconds = 10;    // pause after the server could not be reached
};

// True for a HistoryDatabase value that names a server.
bool IsPostgresUri(const std::string& text);

class PostgresHistory : public UpgradeHistory {
  public:
    explicit PostgresHistory(PostgresConfig config);
    // Stops the sender; what it did not send stays in the local file.
    ~PostgresHistory() override;
    PostgresHistory(const PostgresHistory&) = delete;
    PostgresHistory& operator=(const PostgresHistory&) = delete;

    // Opens the local file (see SqliteHistory) and starts the sender. The
    // server being away is no failure; a URI that is not accepted is.
    int HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) override;
    int HistoryBeginAttempt(AttemptRecord* record, std::string* cause) override;
    int HistoryStageChange(const AttemptRecord& record, bool durable, std::string* cause) override;
    int HistoryEndAttempt(const AttemptRecord& record, std::string* cause) override;
    // Every bench's attempts from the server, after this bench's queued
    // changes were sent to it. Non-zero when the answer is not the server's
    // whole: queued changes that could not be sent are merged in from the
    // local file; a server that cannot be reached gives this bench's own
    // attempts from the local file. *cause says which.
    int HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                     std::string* cause) override;
    // From the local file: a lane never waits for the network.
    int HistoryLastUpgrade(const std::string& imei, int64_t exceptId, AttemptRecord* last,
                           bool* found, std::string* cause) override;
    int HistoryRecentUpgrades(int32_t position, bool atPosition, size_t count,
                              std::vector<AttemptRecord>* out, std::string* cause) override {
        return m_local.HistoryRecentUpgrades(position, atPosition, count, out, cause);
    }
    // From the local file, where the bench's deliveries are queued.
    int HistoryUndeliverable(std::vector<UndeliverableReport>* out, std::string* cause) override {
        return m_local.HistoryUndeliverable(out, cause);
    }
    std::string HistoryDescription() override { return m_config.strUri; }

    // Sends every unsent change now, in order, on the calling thread. 0 when
    // nothing is left unsent.
    int SendUnsent(std::string* cause);
    SqliteHistory& Local() { return m_local; }

  private:
    int ConnectLocked(std::string* cause);
    int MigrateServerLocked(std::string* cause);
    int SendOneLocked(const SqliteHistory::Unsent& unsent, std::string* cause);
    int SendUnsentLocked(std::string* cause);
    int QueryServerLocked(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                          std::string* cause);
    // Puts this bench's attempts whose latest change the server lacks into
    // *out in place of the server's older copies; how many there were.
    int MergeUnsent(const HistoryFilter& filter, std::vector<AttemptRecord>* out, size_t* merged,
                    std::string* cause);
    void DropConnectionLocked();
    void Wake();
    void SenderLoop();

    const PostgresConfig m_config;
    SqliteHistory m_local;

    std::mutex m_serverMutex;  // the connection; held while it is used
    pg_conn* m_conn = nullptr;

    std::mutex m_wakeMutex;
    std::condition_variable m_wakeUp;
    bool m_bWake = false;
    bool m_bStop = false;
    std::thread m_sender;
};

}  // namespace pelmo::history
