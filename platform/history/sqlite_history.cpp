/*
 * Stores upgrade attempts, their stages and the webhook deliveries they lead to in one SQLite file
 * that several tool processes may share. HistoryOpen must come first: it opens the file, brings
 * its schema up to date and closes off attempts whose process has died. Each change of an attempt
 * then runs through WriteLocked as one transaction that rewrites the row, adds stages, raises the
 * revision and, at the end of an attempt, queues its delivery. A sender compares revision with
 * sent_revision through TakeUnsent and MarkSent, while TakeDelivery and MarkDelivery work off the
 * delivery queue. One connection serves all threads, so the entry points take m_mutex and the
 * helpers named Locked expect it to be held.
 */
#include "platform/history/sqlite_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/settings/private_file.h"
#include "platform/history/history_schema.h"

namespace pelmo::history {

namespace {

// The one failure result used here; 0 is success and the reason travels in *cause.
constexpr int kFailed = 1;
// Another tool process may hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 5000;

// One prepared statement; finalised when it goes out of scope.
class Statement {
  public:
    // A statement that cannot be prepared stays null. Binding to it does nothing and Step answers
    // SQLITE_MISUSE, so most callers check only the result of Step.
    Statement(sqlite3* db, const std::string& sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    // A copy would finalise the same statement a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_stmt != nullptr; }
    void Bind(int i, const ColumnValue& value) {
        if (!value) {
            sqlite3_bind_null(m_stmt, i);
        } else {
            // SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so callers may
            // bind temporaries.
            sqlite3_bind_text(m_stmt, i, value->c_str(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        }
    }
    void Bind(int i, int64_t value) { sqlite3_bind_int64(m_stmt, i, value); }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return m_stmt != nullptr ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }
    ColumnValue Text(int i) {
        // The type has to be read before sqlite3_column_text, which may convert the value. A NULL
        // column becomes nullopt and so stays distinct from an empty text.
        if (sqlite3_column_type(m_stmt, i) == SQLITE_NULL) return std::nullopt;
        const unsigned char* t = sqlite3_column_text(m_stmt, i);
        // The byte count is asked for after the text, so it is the length of the converted UTF-8
        // form. Integer columns come out as decimal digits, which lets SelectLocked read every
        // column this way.
        return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "",
                           static_cast<size_t>(sqlite3_column_bytes(m_stmt, i)));
    }
    // A NULL column reads as 0.
    int64_t Int(int i) { return sqlite3_column_int64(m_stmt, i); }
    int Columns() { return sqlite3_column_count(m_stmt); }

  private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// SQLite's text of the last error, except for a full disk, which it may
// call a "disk I/O error" (a failed write of the log or the shared memory):
// that one is named as such, with the system's own words.
std::string DatabaseError(sqlite3* db) {
    // The low byte of an extended code is the primary one: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xFF is 10, SQLITE_IOERR. Without the mask the comparisons below would miss the extended
    // forms.
    const int code = sqlite3_extended_errcode(db) & 0xFF;
    const int system = sqlite3_system_errno(db);
    const bool io = code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN;
    if (io && (system == ENOSPC || system == EDQUOT)) {
        return std::string("the disk is full (") + std::strerror(system) + ")";
    }
    if (code == SQLITE_FULL) return "the disk is full";
    return sqlite3_errmsg(db);
}

// The error text is not returned; Fail fetches it from the connection afterwards. Results of
// "ROLLBACK" are ignored by the callers because SQLite may already have rolled back by itself
// after a serious error, and then there is nothing left to undo.
bool Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The schema version; 0 for a file without the table. False when the
// table is there but holds no version.
bool ReadVersion(sqlite3* db, int* version) {
    *version = 0;
    Statement has(db,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                  "name = 'schema_version'");
    // count(*) gives a row even for an empty file, so no row here means the file could not be
    // read, for example because it is locked or is no database.
    if (has.Step() != SQLITE_ROW) return false;
    if (has.Int(0) == 0) return true;
    Statement read(db, "SELECT version FROM schema_version");
    if (read.Step() != SQLITE_ROW) return false;
    *version = static_cast<int>(read.Int(0));
    return true;
}

// "/data/h.db" gives "/data"; "h.db" and "/h.db" give an empty text, which PrepareFile takes as no
// folder to make.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// Each missing folder on the way, private to the user.
bool MakeFolders(const std::string& folder, std::string* cause) {
    // Starts as the whole path so that the message names a folder even if the helper does not put
    // a more exact one in its place.
    std::string failed = folder;
    if (MakePrivateFolders(folder, &failed)) return true;
    *cause = failed + ": " + std::strerror(errno);
    return false;
}

// The file exists with mode 0600 before SQLite opens it: SQLite gives its
// WAL and shared-memory files the database file's mode.
bool PrepareFile(const std::string& path, std::string* cause) {
    std::string folder = FolderOf(path);
    if (!folder.empty() && !MakeFolders(folder, cause)) return false;
    if (!MakePrivateFile(path)) {
        *cause = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Numbers the marks in the order of AttemptColumns, the order in which HistoryBeginAttempt binds
// AttemptValues. With three columns they are ?1 to ?3, i ends at 4, and the owner's pid, start and
// boot id take ?4, ?5 and ?6.
std::string InsertSql() {
    std::string names;
    std::string marks;
    int i = 1;
    for (const std::string& c : AttemptColumns()) {
        names += (names.empty() ? "" : ", ") + c;
        marks += (marks.empty() ? "?" : ", ?") + std::to_string(i++);
    }
    return "INSERT INTO attempt (" + names + ", owner_pid, owner_start, owner_boot) VALUES (" +
           marks + ", ?" + std::to_string(i) + ", ?" + std::to_string(i + 1) + ", ?" +
           std::to_string(i + 2) + ")";
}

// Every column but the identity ones (uuid, bench), and one revision more.
std::string UpdateSql() {
    std::string sets;
    int i = 1;
    for (const std::string& c : AttemptColumns()) {
        // The number is used up before a column is skipped, so the full AttemptValues list can be
        // bound unchanged. For columns uuid, imei, bench the text holds only "imei = ?2" and the
        // id is ?4; the values bound to ?1 and ?3 are ignored.
        int index = i++;
        if (c == "uuid" || c == "bench") continue;
        sets += (sets.empty() ? "" : ", ") + c + " = ?" + std::to_string(index);
    }
    return "UPDATE attempt SET " + sets + ", revision = revision + 1 WHERE id = ?" +
           std::to_string(i);
}

}  // namespace

// The owner and the bench name are taken once and go into each attempt this object begins. The
// file is not touched before HistoryOpen.
SqliteHistory::SqliteHistory(std::string path)
    : m_path(std::move(path)), m_owner(ThisProcess()), m_bench(BenchName()) {}

SqliteHistory::~SqliteHistory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) sqlite3_close_v2(m_db);
}

// Has to run before a ROLLBACK or a close, since either would replace the error text that
// DatabaseError reads from the connection. Without an open database the message is only the path
// and `what`.
int SqliteHistory::Fail(const std::string& what, std::string* cause) {
    if (cause != nullptr) {
        *cause = m_path + ": " + what;
        if (m_db != nullptr) *cause += ": " + DatabaseError(m_db);
    }
    return kFailed;
}

int SqliteHistory::OpenLocked(std::string* cause) {
    std::string why;
    if (!PrepareFile(m_path, &why)) {
        if (cause != nullptr) *cause = why;
        return kFailed;
    }
    // There is no SQLITE_OPEN_CREATE, so SQLite cannot make the file with a mode of its own;
    // PrepareFile has to run first. SQLITE_OPEN_NOMUTEX turns off SQLite's lock on the connection,
    // which leaves m_mutex as the only thing that keeps threads apart.
    if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        int rc = Fail("cannot be opened", cause);
        // SQLite usually hands out a handle even when opening fails. It holds the error text for
        // Fail and must still be closed.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return rc;
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    // Takes a finished result: in close(Fail(...)) the message is built before the handle goes
    // away. Resetting m_db lets a later HistoryOpen try again.
    auto close = [&](int rc) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return rc;
    };
    // A file of a newer tool is left exactly as it is, journal mode included.
    int version = 0;
    // A version that cannot be read is no failure yet; MigrateLocked reads it again under the
    // write lock and reports it there.
    if (ReadVersion(m_db, &version) && version > kSchemaVersion) {
        if (cause != nullptr) {
            *cause = m_path + ": schema version " + std::to_string(version) +
                     " is newer than this tool's " + std::to_string(kSchemaVersion) +
                     "; the file is left as it is";
        }
        return close(kFailed);
    }
    std::string mode;
    {
        Statement wal(m_db, "PRAGMA journal_mode = WAL");
        if (wal.Step() == SQLITE_ROW) mode = wal.Text(0).value_or("");
    }
    if (mode != "wal" || !Exec(m_db, "PRAGMA synchronous = NORMAL") ||
        !Exec(m_db, "PRAGMA foreign_keys = ON")) {
        return close(
            Fail(mode.empty() || mode == "wal" ? "cannot be set up" : "no write-ahead log", cause));
    }
    return 0;
}

int SqliteHistory::MigrateLocked(std::string* cause) {
    // The schema is read and changed under the write lock, so two tools
    // starting together migrate once.
    if (int rc = BeginLocked(true, cause); rc != 0) return rc;
    // Read again although OpenLocked has looked already: another process may have migrated the
    // file between that look and this lock.
    int version = 0;
    if (!ReadVersion(m_db, &version)) {
        Exec(m_db, "ROLLBACK");
        return Fail("has no schema version", cause);
    }
    if (version > kSchemaVersion) {
        Exec(m_db, "ROLLBACK");
        if (cause != nullptr) {
            *cause = m_path + ": schema version " + std::to_string(version) +
                     " is newer than this tool's " + std::to_string(kSchemaVersion) +
                     "; the file is left as it is";
        }
        return kFailed;
    }
    // A file at version 1 with kSchemaVersion 3 runs the steps of 2 and then 3; a new file starts
    // from 0 and runs them all; a current file runs none. All versions share one transaction, so a
    // failure leaves the file at the version it had.
    for (int v = version + 1; v <= kSchemaVersion; ++v) {
        for (const std::string& step : MigrationSteps(v, Dialect::kSqlite)) {
            if (!Exec(m_db, step)) {
                int rc =
                    Fail("migration to schema version " + std::to_string(v) + " failed", cause);
                Exec(m_db, "ROLLBACK");
                return rc;
            }
        }
        // An UPDATE without a matching row still succeeds, so the steps of the first version have
        // to create the table together with its row.
        if (!Exec(m_db, "UPDATE schema_version SET version = " + std::to_string(v))) {
            int rc = Fail("schema version not written", cause);
            Exec(m_db, "ROLLBACK");
            return rc;
        }
    }
    return CommitLocked("migration", cause);
}

int SqliteHistory::MarkInterruptedLocked(std::vector<AttemptRecord>* interrupted,
                                         std::string* cause) {
    // The dead attempts are collected first and changed afterwards, so a start that finds none
    // takes no write lock here.
    std::vector<std::pair<int64_t, int64_t>> dead;  // id, last stage
    {
        // Only this bench's rows are looked at, because a process id and a boot id can be checked
        // only on the machine they came from.
        Statement open(m_db,
                       "SELECT id, owner_pid, owner_start, owner_boot, stage FROM attempt "
                       "WHERE state = 0 AND bench = ?1 ORDER BY id");
        open.Bind(1, ColumnValue(m_bench));
        int rc;
        while ((rc = open.Step()) == SQLITE_ROW) {
            ProcessOwner owner{open.Int(1), open.Int(2), open.Text(3).value_or("")};
            if (!OwnerAlive(owner)) dead.emplace_back(open.Int(0), open.Int(4));
        }
        if (rc != SQLITE_DONE) return Fail("open attempts unread", cause);
    }
    if (dead.empty()) return 0;
    if (int rc = BeginLocked(true, cause); rc != 0) return rc;
    std::string ids;
    for (const auto& [id, stage] : dead) {
        // The state is tested again because the list was read before the write lock was taken; an
        // attempt that another process has ended since then keeps its result.
        Statement mark(m_db,
                       "UPDATE attempt SET state = ?1, result_message = ?2, "
                       "revision = revision + 1 WHERE id = ?3 AND state = 0");
        mark.Bind(1, static_cast<int64_t>(AttemptState::kInterrupted));
        mark.Bind(2, ColumnValue(std::string("interrupted during ") +
                                 LaneStageName(static_cast<LaneStage>(stage))));
        mark.Bind(3, id);
        if (mark.Step() != SQLITE_DONE) {
            int rc = Fail("interrupted attempt not marked", cause);
            Exec(m_db, "ROLLBACK");
            return rc;
        }
        // Builds a list such as "4, 7" for "id IN (4, 7)". It holds only integers read from the id
        // column, so it can go into the SQL text unbound.
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    // Same transaction as the marks, so an interrupted attempt and its delivery are stored
    // together or not at all. This needs EnableDeliveries to be called before HistoryOpen.
    if (m_render) {
        if (int rc = QueueDeliveriesLocked(ids, cause); rc != 0) {
            Exec(m_db, "ROLLBACK");
            return rc;
        }
    }
    if (int rc = CommitLocked("interrupted attempts", cause); rc != 0) return rc;
    // Read back after the commit, so the caller gets the attempts as stored, with their new state
    // and message.
    return interrupted != nullptr ? SelectLocked("id IN (" + ids + ")", {}, interrupted, cause) : 0;
}

int SqliteHistory::HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (interrupted != nullptr) interrupted->clear();
    // A second call on an open history skips opening and migrating but looks for interrupted
    // attempts again. Attempts of this process are left alone, since their owner is alive.
    if (m_db == nullptr) {
        if (int rc = OpenLocked(cause); rc != 0) return rc;
        if (int rc = MigrateLocked(cause); rc != 0) {
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return rc;
        }
    }
    return MarkInterruptedLocked(interrupted, cause);
}

int SqliteHistory::HistoryBeginAttempt(AttemptRecord* record, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return Fail("not open", cause);
    // The UUID, the bench and further down the row id are written into the caller's record. Later
    // changes find the row by that id, so the caller has to keep using the same record or a copy
    // of it.
    record->strUuid = NewUuid();
    if (record->strUuid.empty()) return Fail("no random number for the attempt", cause);
    record->strBench = m_bench;
    if (int rc = BeginLocked(true, cause); rc != 0) return rc;
    Statement insert(m_db, InsertSql());
    std::vector<ColumnValue> values = AttemptValues(*record);
    int i = 1;
    for (const ColumnValue& v : values) insert.Bind(i++, v);
    insert.Bind(i++, m_owner.nPid);
    insert.Bind(i++, m_owner.nStartTicks);
    insert.Bind(i, ColumnValue(m_owner.strBootId));
    if (!insert.Ok() || insert.Step() != SQLITE_DONE) {
        int rc = Fail("attempt not stored", cause);
        Exec(m_db, "ROLLBACK");
        return rc;
    }
    // Has to be read before WriteLocked, whose stage inserts on the same connection would change
    // the last row id.
    record->nId = sqlite3_last_insert_rowid(m_db);
    // Goes on in the transaction opened above and commits it, so other processes see the new
    // attempt and its first stages appear together.
    return WriteLocked(*record, true, false, cause);
}

// Rewrites the row and adds the stages it does not hold yet, in the
// transaction that HistoryBeginAttempt opened or in a new one.
int SqliteHistory::WriteLocked(const AttemptRecord& record, bool durable, bool ending,
                               std::string* cause) {
    // Non-zero means that no transaction is open. When HistoryBeginAttempt has opened one,
    // `durable` has no effect here, as the safety level was fixed when that one began.
    if (sqlite3_get_autocommit(m_db) != 0) {
        if (int rc = BeginLocked(durable, cause); rc != 0) return rc;
    }
    auto rollback = [&](const std::string& what) {
        int rc = Fail(what, cause);
        Exec(m_db, "ROLLBACK");
        return rc;
    };
    {
        Statement update(m_db, UpdateSql());
        std::vector<ColumnValue> values = AttemptValues(record);
        int i = 1;
        for (const ColumnValue& v : values) update.Bind(i++, v);
        update.Bind(i, record.nId);
        if (!update.Ok() || update.Step() != SQLITE_DONE) return rollback("attempt not written");
        // An UPDATE that matches no row also ends in SQLITE_DONE; only the count of changed rows
        // shows that the id is unknown.
        if (sqlite3_changes(m_db) != 1) {
            return rollback("attempt " + std::to_string(record.nId) + " is not in the history");
        }
    }
    // The position in the list is the stage's key, so the list may only grow at its end. With seq
    // 0 and 1 stored and three stages in the record, only seq 2 is added; a change to an earlier
    // entry would not reach the file.
    for (size_t seq = 0; seq < record.stages.size(); ++seq) {
        Statement stage(m_db,
                        "INSERT OR IGNORE INTO stage (attempt_id, seq, stage, reached_at) "
                        "VALUES (?1, ?2, ?3, ?4)");
        stage.Bind(1, record.nId);
        stage.Bind(2, static_cast<int64_t>(seq));
        stage.Bind(3, static_cast<int64_t>(record.stages[seq].nStage));
        stage.Bind(4, record.stages[seq].tReachedMs);
        if (stage.Step() != SQLITE_DONE) return rollback("stage not written");
    }
    // Queued before the commit, so a crash cannot leave an ended attempt without its delivery.
    if (ending && m_render) {
        if (int rc = QueueDeliveriesLocked(std::to_string(record.nId), cause); rc != 0) {
            // The rollback helper above is not used here, because it would replace the cause that
            // QueueDeliveriesLocked has already set.
            Exec(m_db, "ROLLBACK");
            return rc;
        }
    }
    return CommitLocked("attempt", cause);
}

// Needs an open transaction and a set m_render; on failure the caller rolls back. The attempts are
// read back from the file, so the body is made from the stored values, including changes not
// committed yet.
int SqliteHistory::QueueDeliveriesLocked(const std::string& ids, std::string* cause) {
    std::vector<AttemptRecord> ended;
    if (int rc = SelectLocked("id IN (" + ids + ")", {}, &ended, cause); rc != 0) return rc;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (const AttemptRecord& r : ended) {
        Statement queue(m_db,
                        "INSERT OR IGNORE INTO delivery (attempt_uuid, body, queued_at) "
                        "VALUES (?1, ?2, ?3)");
        queue.Bind(1, ColumnValue(r.strUuid));
        // The renderer runs with m_mutex and the write lock held. It must not call this object,
        // since m_mutex cannot be taken twice by one thread, and a slow one holds up other
        // processes that want to write.
        queue.Bind(2, ColumnValue(m_render(r)));
        queue.Bind(3, now);
        if (queue.Step() != SQLITE_DONE) return Fail("webhook delivery not queued", cause);
    }
    return 0;
}

// SQLite takes the safety level only outside a transaction: it is set for
// each one before it begins.
int SqliteHistory::BeginLocked(bool durable, std::string* cause) {
    // In WAL mode FULL syncs the log at each commit, so the change outlives a power cut. NORMAL
    // skips that sync: the last commits may be lost, but the file stays consistent.
    if (!Exec(m_db, durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL")) {
        return Fail("safety level not set", cause);
    }
    // IMMEDIATE takes the write lock at the start, so waiting for another process happens here,
    // under the busy timeout, and not halfway through after a read.
    if (!Exec(m_db, "BEGIN IMMEDIATE")) return Fail("cannot be locked", cause);
    return 0;
}

int SqliteHistory::CommitLocked(const std::string& what, std::string* cause) {
    if (Exec(m_db, "COMMIT")) return 0;
    int rc = Fail(what + " not committed", cause);
    // A commit that fails, for example on a lock, can leave the transaction open. The next BEGIN
    // would then fail, and WriteLocked would take the leftover transaction for its own.
    Exec(m_db, "ROLLBACK");
    return rc;
}

int SqliteHistory::HistoryStageChange(const AttemptRecord& record, bool durable,
                                      std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return Fail("not open", cause);
    return WriteLocked(record, durable, false, cause);
}

int SqliteHistory::HistoryEndAttempt(const AttemptRecord& record, std::string* cause) {
    std::function<void()> queued;
    int rc;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_db == nullptr) return Fail("not open", cause);
        rc = WriteLocked(record, true, true, cause);
        // The callback is copied under the lock and called after the lock is released, so it may
        // itself call TakeDelivery without a deadlock. By then the commit is done and the delivery
        // can be found.
        if (m_render) queued = m_queued;
    }
    if (rc == 0 && queued) queued();
    return rc;
}

// `where` goes into the SQL as it is and must be text built by this code; outside values belong in
// `args`, which become ?1, ?2 and so on. Rows come oldest first. On failure *out may hold part of
// the answer.
int SqliteHistory::SelectLocked(const std::string& where, const std::vector<std::string>& args,
                                std::vector<AttemptRecord>* out, std::string* cause) {
    out->clear();
    Statement select(m_db, "SELECT " + AttemptSelectList() + " FROM attempt WHERE " + where +
                               " ORDER BY started_at, id");
    if (!select.Ok()) return Fail("query not understood", cause);
    // Numbers are bound as text too; SQLite turns them back into numbers when it compares them
    // with an integer column.
    for (size_t i = 0; i < args.size(); ++i) select.Bind(static_cast<int>(i + 1), args[i]);
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
        std::vector<ColumnValue> values;
        for (int c = 0; c < select.Columns(); ++c) values.push_back(select.Text(c));
        AttemptRecord r;
        if (!AttemptFromValues(values, &r)) return Fail("attempt row unreadable", cause);
        out->push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return Fail("query failed", cause);
    // Stages are fetched by one query per attempt once the attempt rows are all read. They are
    // found by the nId that AttemptFromValues filled in.
    for (AttemptRecord& r : *out) {
        Statement stages(m_db,
                         "SELECT stage, reached_at FROM stage WHERE attempt_id = ?1 ORDER BY seq");
        stages.Bind(1, r.nId);
        while ((rc = stages.Step()) == SQLITE_ROW) {
            r.stages.push_back({static_cast<LaneStage>(stages.Int(0)), stages.Int(1)});
        }
        if (rc != SQLITE_DONE) return Fail("stages unread", cause);
    }
    return 0;
}

int SqliteHistory::HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                                std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out->clear();
    if (m_db == nullptr) return Fail("not open", cause);
    // Any part of the IMEI: instr has no wildcards to escape.
    std::string where = "(?1 = '' OR instr(imei, ?1) > 0) AND started_at >= ?2";
    if (filter.bFailedOnly) {
        where += " AND state IN (" + FailedStatesSql() + ")";
    }
    // ?1 stands twice in the condition but is bound once. An empty IMEI lets every attempt
    // through, "123" finds "8612345", and the start time is inclusive.
    return SelectLocked(where, {filter.strImei, std::to_string(filter.tSinceMs)}, out, cause);
}

int SqliteHistory::HistoryRecentUpgrades(int32_t position, bool atPosition, size_t count,
                                         std::vector<AttemptRecord>* out, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out->clear();
    if (m_db == nullptr) return Fail("not open", cause);
    // Only upgrades that ran to a result count; open and interrupted ones are left out.
    const std::string states = std::to_string(static_cast<int>(AttemptState::kSucceeded)) + ", " +
                               std::to_string(static_cast<int>(AttemptState::kFailed));
    // The inner query picks the newest `count` rows, because SelectLocked sorts oldest first and a
    // limit there would keep the wrong end. With atPosition false it takes all other positions,
    // but a row whose position is NULL matches neither form.
    int rc = SelectLocked("id IN (SELECT id FROM attempt WHERE command = 'upgrade' AND state IN (" +
                              states + ") AND bench_position " + (atPosition ? "=" : "<>") +
                              " ?1 ORDER BY started_at DESC, id DESC LIMIT " +
                              std::to_string(count) + ")",
                          {std::to_string(position)}, out, cause);
    // For starts at 10, 20 and 30 and a count of 2, the inner query picks 30 and 20, SelectLocked
    // returns 20, 30, and this turns them into 30, 20: newest first.
    std::reverse(out->begin(), out->end());
    return rc;
}

int SqliteHistory::HistoryLastUpgrade(const std::string& imei, int64_t exceptId,
                                      AttemptRecord* last, bool* found, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *found = false;
    if (m_db == nullptr) return Fail("not open", cause);
    std::vector<AttemptRecord> rows;
    // An attempt is in the file from its beginning, so exceptId lets a caller leave out the one
    // now running. The state does not matter here, unlike in HistoryRecentUpgrades.
    int rc = SelectLocked(
        "id = (SELECT id FROM attempt WHERE imei = ?1 AND id <> ?2 AND command = 'upgrade' "
        "ORDER BY started_at DESC, id DESC LIMIT 1)",
        {imei, std::to_string(exceptId)}, &rows, cause);
    // No earlier upgrade is a success: 0 with *found false and *last untouched.
    if (rc != 0 || rows.empty()) return rc;
    *last = std::move(rows.front());
    *found = true;
    return 0;
}

int SqliteHistory::TakeUnsent(size_t limit, std::vector<Unsent>* out, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out->clear();
    if (m_db == nullptr) return Fail("not open", cause);
    std::vector<std::pair<int64_t, int64_t>> ids;
    {
        // The revision is read before the row itself. If another process changes the attempt in
        // between, the newer row goes out under the older number, and MarkSent then leaves it
        // unsent: it is sent once more, but no change is missed.
        Statement unsent(m_db,
                         "SELECT id, revision FROM attempt WHERE sent_revision < revision "
                         "ORDER BY id LIMIT ?1");
        unsent.Bind(1, static_cast<int64_t>(limit));
        int rc;
        while ((rc = unsent.Step()) == SQLITE_ROW) ids.emplace_back(unsent.Int(0), unsent.Int(1));
        if (rc != SQLITE_DONE) return Fail("unsent attempts unread", cause);
    }
    for (const auto& [id, revision] : ids) {
        std::vector<AttemptRecord> rows;
        if (int rc = SelectLocked("id = " + std::to_string(id), {}, &rows, cause); rc != 0) {
            return rc;
        }
        if (rows.empty()) continue;
        out->push_back({std::move(rows.front()), revision});
    }
    return 0;
}

int SqliteHistory::MarkSent(int64_t id, int64_t revision, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return Fail("not open", cause);
    // Marks the revision that was sent, not the current one. If revision 3 was sent while a lane
    // wrote 4, sent_revision becomes 3 and the attempt stays unsent. The last condition keeps a
    // late mark from moving the number back; matching no row is also a success.
    Statement mark(m_db,
                   "UPDATE attempt SET sent_revision = ?1 WHERE id = ?2 AND sent_revision < ?1");
    mark.Bind(1, revision);
    mark.Bind(2, id);
    return mark.Step() == SQLITE_DONE ? 0 : Fail("sent mark not written", cause);
}

// False also when the file is not open or cannot be read, so it is a hint and no proof that
// everything was sent.
bool SqliteHistory::HasUnsent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return false;
    Statement any(m_db, "SELECT 1 FROM attempt WHERE sent_revision < revision LIMIT 1");
    return any.Step() == SQLITE_ROW;
}

void SqliteHistory::EnableDeliveries(RenderDelivery render, std::function<void()> queued) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A set renderer is what switches queueing on. Attempts that ended before this call get no
    // delivery.
    m_render = std::move(render);
    m_queued = std::move(queued);
}

int SqliteHistory::TakeDelivery(Delivery* out, bool* found, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *found = false;
    if (m_db == nullptr) return Fail("not open", cause);
    // Takes the oldest waiting delivery but does not reserve it: the same one comes back until
    // MarkDelivery gives it another state.
    Statement next(m_db,
                   "SELECT id, attempt_uuid, body, tries FROM delivery WHERE state = ?1 "
                   "ORDER BY id LIMIT 1");
    next.Bind(1, static_cast<int64_t>(DeliveryState::kWaiting));
    int rc = next.Step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return Fail("webhook deliveries unread", cause);
    out->nId = next.Int(0);
    out->strAttemptUuid = next.Text(1).value_or("");
    out->strBody = next.Text(2).value_or("");
    out->nTries = next.Int(3);
    *found = true;
    return 0;
}

int SqliteHistory::MarkDelivery(int64_t id, DeliveryState state, const std::string& answer,
                                std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return Fail("not open", cause);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A delivery answered is on disk before the next one goes out.
    if (int rc = BeginLocked(state != DeliveryState::kWaiting, cause); rc != 0) return rc;
    Statement mark(m_db,
                   "UPDATE delivery SET state = ?1, tries = tries + 1, answered_at = ?2, "
                   "answer = ?3 WHERE id = ?4");
    mark.Bind(1, static_cast<int64_t>(state));
    mark.Bind(2, now);
    mark.Bind(3, ColumnValue(answer));
    mark.Bind(4, id);
    if (mark.Step() != SQLITE_DONE) {
        int rc = Fail("webhook delivery not marked", cause);
        Exec(m_db, "ROLLBACK");
        return rc;
    }
    return CommitLocked("webhook delivery", cause);
}

int SqliteHistory::HistoryUndeliverable(std::vector<UndeliverableReport>* out, std::string* cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out->clear();
    if (m_db == nullptr) return Fail("not open", cause);
    // The LEFT JOIN keeps a refused delivery whose attempt is not in the table; its IMEI is then
    // empty and its port and start time are 0.
    Statement refused(m_db,
                      "SELECT d.attempt_uuid, a.imei, a.com_port, a.started_at, d.answered_at, "
                      "d.answer FROM delivery d LEFT JOIN attempt a ON a.uuid = d.attempt_uuid "
                      "WHERE d.state = ?1 ORDER BY d.id");
    refused.Bind(1, static_cast<int64_t>(DeliveryState::kUndeliverable));
    int rc;
    while ((rc = refused.Step()) == SQLITE_ROW) {
        UndeliverableReport r;
        r.strAttemptUuid = refused.Text(0).value_or("");
        r.strImei = refused.Text(1).value_or("");
        r.nComPort = static_cast<int32_t>(refused.Int(2));
        r.tStartMs = refused.Int(3);
        r.tAnswerMs = refused.Int(4);
        r.strAnswer = refused.Text(5).value_or("");
        out->push_back(std::move(r));
    }
    return rc == SQLITE_DONE ? 0 : Fail("webhook deliveries unread", cause);
}

// 0 stands for a file that is not open as well as for a version that cannot be read.
int SqliteHistory::SchemaVersion() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) return 0;
    Statement read(m_db, "SELECT version FROM schema_version");
    return read.Step() == SQLITE_ROW ? static_cast<int>(read.Int(0)) : 0;
}

}  // namespace pelmo::history
