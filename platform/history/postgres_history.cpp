#include "platform/history/postgres_history.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "core/platform_api/platform.h"
#include "platform/history/history_schema.h"

namespace pelmo::history {

namespace {

constexpr int kFailed = 1;
constexpr const char* kConnectTimeoutSeconds = "5";
// Attempts sent per round; the sender goes on until none is left.
constexpr size_t kSendBatch = 64;
// Serialises schema changes of several benches starting together.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7406113)";

// One result; cleared when it goes out of scope.
class Result {
  public:
    explicit Result(PGresult* r) : m_r(r) {}
    ~Result() { PQclear(m_r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool Ok() const {
        // libpq reports a null result, as after running out of memory, as PGRES_FATAL_ERROR, and
        // PQclear accepts null, so a Result may wrap one.
        ExecStatusType s = PQresultStatus(m_r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int Rows() const { return PQntuples(m_r); }
    int Columns() const { return PQnfields(m_r); }
    ColumnValue Value(int row, int column) const {
        if (PQgetisnull(m_r, row, column)) return std::nullopt;
        return std::string(PQgetvalue(m_r, row, column),
                           static_cast<size_t>(PQgetlength(m_r, row, column)));
    }

  private:
    PGresult* m_r;
};

PGresult* Run(pg_conn* conn, const std::string& sql, const std::vector<ColumnValue>& params = {}) {
    std::vector<const char*> values;
    for (const ColumnValue& p : params) values.push_back(p ? p->c_str() : nullptr);
    return PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0);
}

std::string Trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Into the debug log of the log library, when one is installed.
void LogLine(const std::string& line) {
    if (EbootLibrary* eboot = ThePlatform().eboot) eboot->EbootLogLine(line.c_str());
}

// Builds the insert-or-update for one attempt. If the columns were just uuid and bench, they would
// be $1 and $2, revision $3, and a conflict would set bench and revision. The update branch also
// matters for RETURNING: DO NOTHING would return no row for a known uuid, and SendOneLocked needs
// the server's id for the stages.
std::string UpsertSql() {
    std::string names;
    std::string marks;
    std::string sets;
    int i = 1;
    for (const std::string& c : AttemptColumns()) {
        names += (names.empty() ? "" : ", ") + c;
        marks += (marks.empty() ? "$" : ", $") + std::to_string(i++);
        if (c != "uuid") sets += (sets.empty() ? "" : ", ") + c + " = EXCLUDED." + c;
    }
    return "INSERT INTO attempt (" + names + ", revision) VALUES (" + marks + ", $" +
           std::to_string(i) + ") ON CONFLICT (uuid) DO UPDATE SET " + sets +
           ", revision = EXCLUDED.revision RETURNING id";
}

// Checks the URI without connecting; empty when it is accepted.
std::string UriProblem(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (options == nullptr) {
        std::string why = error != nullptr ? Trimmed(error) : "not understood";
        PQfreemem(error);
        return "HistoryDatabase is not a PostgreSQL URI: " + why;
    }
    std::string problem;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || o->val[0] == '\0') continue;
        const std::string key = o->keyword;
        if (key == "password" || key == "sslpassword") {
            problem =
                "HistoryDatabase must not hold a password; put it in the user's "
                "PostgreSQL password file (~/.pgpass, mode 0600)";
        }
    }
    PQconninfoFree(options);
    return problem;
}

}  // namespace

bool IsPostgresUri(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

PostgresHistory::PostgresHistory(PostgresConfig config)
    : m_config(std::move(config)), m_local(m_config.strLocalFile) {}

PostgresHistory::~PostgresHistory() {
    {
        // Set under the mutex so that it cannot slip in between the sender's test and its wait,
        // where the notification would be lost.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bStop = true;
    }
    m_wakeUp.notify_all();
    // Joined before m_serverMutex is taken: the sender needs that mutex to finish a running
    // SendUnsent, and holding it here would block both for good.
    if (m_sender.joinable()) m_sender.join();
    std::lock_guard<std::mutex> lock(m_serverMutex);
    DropConnectionLocked();
}

// Does not need the server: the URI is parsed but no connection is tried, and after that the local
// file decides the result.
int PostgresHistory::HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) {
    if (interrupted != nullptr) interrupted->clear();
    std::string problem = UriProblem(m_config.strUri);
    if (!problem.empty()) {
        if (cause != nullptr) *cause = problem;
        return kFailed;
    }
    if (int rc = m_local.HistoryOpen(interrupted, cause); rc != 0) return rc;
    // The joinable test keeps a second call from assigning over a running thread, which would end
    // the process. The wake below sends what an earlier run left unsent.
    if (!m_sender.joinable()) m_sender = std::thread([this] { SenderLoop(); });
    Wake();
    return 0;
}

int PostgresHistory::HistoryBeginAttempt(AttemptRecord* record, std::string* cause) {
    int rc = m_local.HistoryBeginAttempt(record, cause);
    Wake();
    return rc;
}

int PostgresHistory::HistoryStageChange(const AttemptRecord& record, bool durable,
                                        std::string* cause) {
    int rc = m_local.HistoryStageChange(record, durable, cause);
    Wake();
    return rc;
}

int PostgresHistory::HistoryEndAttempt(const AttemptRecord& record, std::string* cause) {
    int rc = m_local.HistoryEndAttempt(record, cause);
    Wake();
    return rc;
}

int PostgresHistory::HistoryLastUpgrade(const std::string& imei, int64_t exceptId,
                                        AttemptRecord* last, bool* found, std::string* cause) {
    return m_local.HistoryLastUpgrade(imei, exceptId, last, found, cause);
}

void PostgresHistory::DropConnectionLocked() {
    if (m_conn != nullptr) PQfinish(m_conn);
    m_conn = nullptr;
}

int PostgresHistory::ConnectLocked(std::string* cause) {
    if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) return 0;
    DropConnectionLocked();
    // Later keywords override what the URI says: the URI cannot weaken the
    // certificate check.
    const char* keys[] = {"dbname",          "sslmode",          "sslrootcert",
                          "connect_timeout", "application_name", nullptr};
    const char* values[] = {m_config.strUri.c_str(), "verify-full", m_config.strCaFile.c_str(),
                            kConnectTimeoutSeconds,  "pelmo",       nullptr};
    m_conn = PQconnectdbParams(keys, values, 1);
    if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
        if (cause != nullptr) {
            *cause = m_config.strUri + ": " +
                     (m_conn != nullptr ? Trimmed(PQerrorMessage(m_conn)) : "no memory");
        }
        DropConnectionLocked();
        return kFailed;
    }
    if (int rc = MigrateServerLocked(cause); rc != 0) {
        DropConnectionLocked();
        return rc;
    }
    return 0;
}

int PostgresHistory::MigrateServerLocked(std::string* cause) {
    auto fail = [&](const std::string& what) {
        if (cause != nullptr)
            *cause = m_config.strUri + ": " + what + ": " + Trimmed(PQerrorMessage(m_conn));
        Result(Run(m_conn, "ROLLBACK"));
        return kFailed;
    };
    if (!Result(Run(m_conn, "BEGIN")).Ok() || !Result(Run(m_conn, kMigrationLock)).Ok()) {
        return fail("schema not locked");
    }
    int version = 0;
    {
        Result has(Run(m_conn, "SELECT to_regclass('schema_version') IS NOT NULL"));
        if (!has.Ok() || has.Rows() != 1) return fail("schema not read");
        if (has.Value(0, 0).value_or("f") == "t") {
            Result read(Run(m_conn, "SELECT version FROM schema_version"));
            int64_t v = 0;
            if (!read.Ok() || read.Rows() != 1 || !ParseInt64(read.Value(0, 0).value_or(""), &v)) {
                return fail("no schema version");
            }
            version = static_cast<int>(v);
        }
    }
    if (version > kSchemaVersion) {
        Result(Run(m_conn, "ROLLBACK"));
        if (cause != nullptr) {
            *cause = m_config.strUri + ": schema version " + std::to_string(version) +
                     " is newer than this tool's " + std::to_string(kSchemaVersion);
        }
        return kFailed;
    }
    for (int v = version + 1; v <= kSchemaVersion; ++v) {
        for (const std::string& step : MigrationSteps(v, Dialect::kPostgres)) {
            if (!Result(Run(m_conn, step)).Ok()) {
                return fail("migration to schema version " + std::to_string(v) + " failed");
            }
        }
        if (!Result(Run(m_conn, "UPDATE schema_version SET version = " + std::to_string(v))).Ok()) {
            return fail("schema version not written");
        }
    }
    if (!Result(Run(m_conn, "COMMIT")).Ok()) return fail("migration not committed");
    return 0;
}

int PostgresHistory::SendOneLocked(const SqliteHistory::Unsent& unsent, std::string* cause) {
    auto fail = [&](const std::string& what) {
        if (cause != nullptr)
            *cause = m_config.strUri + ": " + what + ": " + Trimmed(PQerrorMessage(m_conn));
        Result(Run(m_conn, "ROLLBACK"));
        return kFailed;
    };
    const AttemptRecord& r = unsent.record;
    if (!Result(Run(m_conn, "BEGIN")).Ok()) return fail("no transaction");
    std::vector<ColumnValue> params = AttemptValues(r);
    params.push_back(std::to_string(unsent.nRevision));
    Result upsert(Run(m_conn, UpsertSql(), params));
    if (!upsert.Ok() || upsert.Rows() != 1) return fail("attempt not stored");
    const ColumnValue serverId = upsert.Value(0, 0);
    for (size_t seq = 0; seq < r.stages.size(); ++seq) {
        Result stage(Run(m_conn,
                         "INSERT INTO stage (attempt_id, seq, stage, reached_at) "
                         "VALUES ($1, $2, $3, $4) ON CONFLICT (attempt_id, seq) DO NOTHING",
                         {serverId, std::to_string(seq),
                          std::to_string(static_cast<int32_t>(r.stages[seq].nStage)),
                          std::to_string(r.stages[seq].tReachedMs)}));
        if (!stage.Ok()) return fail("stage not stored");
    }
    if (!Result(Run(m_conn, "COMMIT")).Ok()) return fail("attempt not committed");
    // A failure here only means the change is sent once more, and stored once.
    return m_local.MarkSent(r.nId, unsent.nRevision, cause);
}

int PostgresHistory::SendUnsent(std::string* cause) {
    std::lock_guard<std::mutex> lock(m_serverMutex);
    return SendUnsentLocked(cause);
}

int PostgresHistory::SendUnsentLocked(std::string* cause) {
    for (;;) {
        std::vector<SqliteHistory::Unsent> batch;
        if (int rc = m_local.TakeUnsent(kSendBatch, &batch, cause); rc != 0) return rc;
        if (batch.empty()) return 0;
        // A connection kept from before may have lost a server that went
        // away since: such a round is tried once more on a fresh one.
        for (int round = 0;; ++round) {
            const bool reused = m_conn != nullptr;
            if (int rc = ConnectLocked(cause); rc != 0) return rc;
            int rc = 0;
            for (const SqliteHistory::Unsent& unsent : batch) {
                rc = SendOneLocked(unsent, cause);
                if (rc != 0) break;
            }
            if (rc == 0) break;
            DropConnectionLocked();
            if (!reused || round > 0) return rc;
        }
    }
}

int PostgresHistory::QueryServerLocked(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                                       std::string* cause) {
    out->clear();
    // Any part of the IMEI: strpos has no wildcards to escape.
    std::string where = "($1 = '' OR strpos(a.imei, $1) > 0) AND a.started_at >= $2";
    if (filter.bFailedOnly) where += " AND a.state IN (" + FailedStatesSql() + ")";
    const std::vector<ColumnValue> params = {filter.strImei, std::to_string(filter.tSinceMs)};
    std::string list = "a.id";
    for (const std::string& name : AttemptColumns()) list += ", a." + name;
    Result rows(
        Run(m_conn,
            "SELECT " + list + " FROM attempt a WHERE " + where + " ORDER BY a.started_at, a.id",
            params));
    Result stages(Run(m_conn,
                      "SELECT s.attempt_id, s.stage, s.reached_at FROM stage s JOIN "
                      "attempt a ON a.id = s.attempt_id WHERE " +
                          where + " ORDER BY s.attempt_id, s.seq",
                      params));
    if (!rows.Ok() || !stages.Ok()) {
        *cause = m_config.strUri + ": query failed: " + Trimmed(PQerrorMessage(m_conn));
        DropConnectionLocked();
        return kFailed;
    }
    std::map<int64_t, size_t> index;
    for (int i = 0; i < rows.Rows(); ++i) {
        std::vector<ColumnValue> values;
        for (int c = 0; c < rows.Columns(); ++c) values.push_back(rows.Value(i, c));
        AttemptRecord r;
        if (!AttemptFromValues(values, &r)) {
            out->clear();
            *cause = m_config.strUri + ": attempt row unreadable";
            return kFailed;
        }
        index[r.nId] = out->size();
        out->push_back(std::move(r));
    }
    for (int i = 0; i < stages.Rows(); ++i) {
        int64_t id = 0, stage = 0, at = 0;
        if (!ParseInt64(stages.Value(i, 0).value_or(""), &id) ||
            !ParseInt64(stages.Value(i, 1).value_or(""), &stage) ||
            !ParseInt64(stages.Value(i, 2).value_or(""), &at)) {
            out->clear();
            *cause = m_config.strUri + ": attempt row unreadable";
            return kFailed;
        }
        auto found = index.find(id);
        if (found != index.end()) {
            (*out)[found->second].stages.push_back({static_cast<LaneStage>(stage), at});
        }
    }
    return 0;
}

int PostgresHistory::MergeUnsent(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                                 size_t* merged, std::string* cause) {
    *merged = 0;
    std::vector<SqliteHistory::Unsent> unsent;
    if (int rc = m_local.TakeUnsent(std::numeric_limits<int32_t>::max(), &unsent, cause); rc != 0)
        return rc;
    if (unsent.empty()) return 0;
    std::vector<AttemptRecord> local;
    if (int rc = m_local.HistoryQuery(filter, &local, cause); rc != 0) return rc;
    std::map<std::string, const AttemptRecord*> waiting;
    for (const SqliteHistory::Unsent& u : unsent) waiting[u.record.strUuid] = nullptr;
    for (const AttemptRecord& r : local) {
        auto it = waiting.find(r.strUuid);
        if (it != waiting.end()) it->second = &r;
    }
    std::vector<AttemptRecord> answer;
    for (AttemptRecord& r : *out) {
        if (waiting.count(r.strUuid) == 0) answer.push_back(std::move(r));
    }
    for (const auto& [uuid, r] : waiting) {
        if (r == nullptr) continue;  // not asked for
        answer.push_back(*r);
        ++*merged;
    }
    std::stable_sort(
        answer.begin(), answer.end(),
        [](const AttemptRecord& a, const AttemptRecord& b) { return a.tStartMs < b.tStartMs; });
    *out = std::move(answer);
    return 0;
}

int PostgresHistory::HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                                  std::string* cause) {
    out->clear();
    std::string why;
    std::string unsentWhy;
    bool answered = false;
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        // A connection kept from before may have lost a server that went
        // away since: the query is tried once more on a fresh one.
        for (int round = 0; round < 2 && !answered; ++round) {
            const bool reused = m_conn != nullptr;
            if (ConnectLocked(&why) == 0) {
                // What this bench did while the server was away goes first,
                // so that the answer holds it.
                if (SendUnsentLocked(&unsentWhy) == 0) unsentWhy.clear();
                if (m_conn == nullptr && ConnectLocked(&why) != 0) break;
                answered = QueryServerLocked(filter, out, &why) == 0;
            }
            if (!reused) break;
        }
    }
    if (answered) {
        if (unsentWhy.empty()) return 0;
        size_t merged = 0;
        std::string localCause;
        if (MergeUnsent(filter, out, &merged, &localCause) != 0) {
            if (cause != nullptr) {
                *cause =
                    unsentWhy + "; this bench's attempts not yet sent are missing: " + localCause;
            }
            return kFailed;
        }
        if (merged == 0) return 0;
        if (cause != nullptr) {
            *cause = unsentWhy + "; " + std::to_string(merged) +
                     " attempts of this bench not yet on the server are shown from " +
                     m_config.strLocalFile;
        }
        return kFailed;
    }
    std::string localCause;
    if (m_local.HistoryQuery(filter, out, &localCause) != 0) {
        if (cause != nullptr) *cause = why + "; " + localCause;
        return kFailed;
    }
    if (cause != nullptr) *cause = why + "; only this bench's own attempts are shown";
    return kFailed;
}

void PostgresHistory::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_bWake = true;
    }
    m_wakeUp.notify_all();
}

void PostgresHistory::SenderLoop() {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    bool retry = false;
    while (!m_bStop) {
        // After a failed round the next one comes with the next change, or
        // after the pause at the latest.
        auto woken = [&] { return m_bStop || m_bWake; };
        if (retry) {
            m_wakeUp.wait_for(lock, std::chrono::seconds(m_config.nRetrySeconds), woken);
        } else {
            m_wakeUp.wait(lock, woken);
        }
        if (m_bStop) break;
        m_bWake = false;
        lock.unlock();
        std::string cause;
        const bool failed = SendUnsent(&cause) != 0;
        // Logged when the server goes away and when it is back, not at
        // every try in between.
        if (failed && !retry) {
            LogLine("upgrade history: " + cause + "; attempts wait in " + m_config.strLocalFile);
        } else if (!failed && retry) {
            LogLine("upgrade history: " + m_config.strUri +
                    " reached again; waiting attempts sent");
        }
        retry = failed;
        lock.lock();
    }
}

}  // namespace pelmo::history
