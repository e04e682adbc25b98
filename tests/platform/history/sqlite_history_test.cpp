// The SQLite history: the file as it is made, the migration of every
// released schema, the attempt round trip, interrupted attempts of dead
// processes, and the queries.
#include "platform/history/sqlite_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/history/history_schema.h"
#include "tests/support/sqlite_query.h"
#include "tests/support/temp_folder.h"

namespace pelmo::history {
namespace {

using test::QueryOne;
using test::TempFolder;

std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(PELMO_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `sql` on the file with a connection of its own.
void ExecOn(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

AttemptRecord Started(const std::string& imei, int64_t t) {
    AttemptRecord r;
    r.strCommand = "upgrade";
    r.nSlot = 2;
    r.strImei = imei;
    r.strUser = "tech";
    r.strServer = "https://upgrade.example/SOFTWAREUPGRADE/SW_LIV/HDT/";
    r.strSource = "FOTA";
    r.strToolVersion = "1.2.3.4";
    r.tStartMs = t;
    r.stages.push_back({LaneStage::kStart, t});
    return r;
}

// Runs `body` in a child process that then ends at once without ending
// anything it began, as a killed tool does.
void InDyingChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class SqliteHistoryTest : public ::testing::Test {
  protected:
    TempFolder m_dir;
    std::string File() const { return m_dir.Path() + "/state/deep/history.sqlite"; }
};

TEST_F(SqliteHistoryTest, NewFileIsPrivateWithWriteAheadLogAndCurrentSchema) {
    {
        SqliteHistory history(File());
        std::vector<AttemptRecord> interrupted;
        std::string cause;
        ASSERT_EQ(history.HistoryOpen(&interrupted, &cause), 0) << cause;
        EXPECT_TRUE(interrupted.empty());
        EXPECT_EQ(history.SchemaVersion(), kSchemaVersion);
        AttemptRecord r = Started("351234567890121", 1000);
        ASSERT_EQ(history.HistoryBeginAttempt(&r, &cause), 0) << cause;

        EXPECT_EQ(ModeOf(File()), 0600u);
        EXPECT_EQ(ModeOf(File() + "-wal"), 0600u);
        EXPECT_EQ(ModeOf(File() + "-shm"), 0600u);
        EXPECT_EQ(ModeOf(m_dir.Path() + "/state/deep"), 0700u);
        EXPECT_EQ(QueryOne(File(), "PRAGMA journal_mode"), "wal");
    }
    // A file someone made readable to all is made private again.
    ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
    SqliteHistory again(File());
    std::string cause;
    ASSERT_EQ(again.HistoryOpen(nullptr, &cause), 0) << cause;
    EXPECT_EQ(ModeOf(File()), 0600u);
}

TEST_F(SqliteHistoryTest, EveryReleasedSchemaMigratesKeepingItsAttempts) {
    struct Case {
        const char* fixture;
        const char* chipId;  // of attempt 1 after the migration
        bool unsent;         // attempt 1 still to be sent to a server
        size_t refused;      // webhook documents the receiver refused
        bool waiting;        // a webhook document still to be sent
        int position;        // of attempt 1: 0 before positions were kept
        const char* label;
    };
    const Case cases[] = {
        {"history_v1/history.sql", "", true, 0, false, 0, ""},
        {"history_v2/history.sql", "MT6589-5-CA00", false, 0, false, 0, ""},
        {"history_v3/history.sql", "MT6589-5-CA00", false, 1, true, 0, ""},
        {"history_v4/history.sql", "MT6589-5-CA00", false, 1, true, 3, "left hub 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::filesystem::remove_all(m_dir.Path() + "/state");
        std::filesystem::create_directories(m_dir.Path() + "/state/deep");
        ExecOn(File(), Fixture(c.fixture));
        SqliteHistory history(File());
        std::string cause;
        ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
        EXPECT_EQ(history.SchemaVersion(), kSchemaVersion);

        std::vector<AttemptRecord> rows;
        ASSERT_EQ(history.HistoryQuery({}, &rows, &cause), 0) << cause;
        ASSERT_EQ(rows.size(), 2u);
        const AttemptRecord& ok = rows[0];
        EXPECT_EQ(ok.strImei, "351234567890121");
        EXPECT_EQ(ok.nState, AttemptState::kSucceeded);
        EXPECT_EQ(ok.strVersionAfter, "0011231");
        EXPECT_EQ(ok.nBytesWritten, 7340032u);
        EXPECT_DOUBLE_EQ(ok.fAverageMBps, 1.25);
        EXPECT_TRUE(ok.bNckWritten);
        EXPECT_EQ(ok.nNckOffset, 0);
        EXPECT_EQ(ok.strChipId, c.chipId);
        EXPECT_EQ(ok.nPosition, c.position);
        EXPECT_EQ(ok.strPositionLabel, c.label);
        ASSERT_EQ(ok.stages.size(), 11u);
        EXPECT_EQ(ok.stages[7].nStage, LaneStage::kDownload);
        EXPECT_EQ(ok.stages[7].tReachedMs, 1765000022000);
        EXPECT_EQ(rows[1].nResultCode, 10002);
        EXPECT_EQ(rows[1].nState, AttemptState::kFailed);
        EXPECT_EQ(rows[1].tEndMs, 1765000130000);
        EXPECT_EQ(rows[1].nTry, c.position != 0 ? 2 : 1);

        std::vector<SqliteHistory::Unsent> unsent;
        ASSERT_EQ(history.TakeUnsent(10, &unsent, &cause), 0) << cause;
        ASSERT_FALSE(unsent.empty());
        EXPECT_EQ(unsent.front().record.nId == 1, c.unsent);

        std::vector<UndeliverableReport> refused;
        ASSERT_EQ(history.HistoryUndeliverable(&refused, &cause), 0) << cause;
        ASSERT_EQ(refused.size(), c.refused);
        if (!refused.empty()) {
            EXPECT_EQ(refused[0].strAttemptUuid, ok.strUuid);
            EXPECT_EQ(refused[0].strAnswer, "HTTP 400: bad document");
        }
        SqliteHistory::Delivery next;
        bool found = false;
        ASSERT_EQ(history.TakeDelivery(&next, &found, &cause), 0) << cause;
        EXPECT_EQ(found, c.waiting);
        if (found) {
            EXPECT_EQ(next.strAttemptUuid, rows[1].strUuid);
        }
    }
}

TEST_F(SqliteHistoryTest, FileOfANewerToolOrInAnImpossiblePlaceIsNotTouched) {
    std::filesystem::create_directories(m_dir.Path() + "/state/deep");
    ExecOn(File(), Fixture("history_v2/history.sql") + "UPDATE schema_version SET version = 9;");
    const std::vector<uint8_t> before = test::ReadFileBytes(File());
    SqliteHistory newer(File());
    std::string cause;
    EXPECT_NE(newer.HistoryOpen(nullptr, &cause), 0);
    EXPECT_NE(cause.find("schema version 9 is newer than this tool's " +
                         std::to_string(kSchemaVersion)),
              std::string::npos)
        << cause;
    EXPECT_EQ(test::ReadFileBytes(File()), before);
    AttemptRecord r = Started("351234567890121", 1);
    EXPECT_NE(newer.HistoryBeginAttempt(&r, &cause), 0);
    EXPECT_NE(cause.find("not open"), std::string::npos) << cause;

    // A file where the state folder should be.
    m_dir.Write("blocked", "x");
    SqliteHistory blocked(m_dir.Path() + "/blocked/history.sqlite");
    EXPECT_NE(blocked.HistoryOpen(nullptr, &cause), 0);
    EXPECT_NE(cause.find("blocked"), std::string::npos) << cause;
}

TEST_F(SqliteHistoryTest, AttemptKeepsEveryFieldAndStage) {
    SqliteHistory history(File());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord r = Started("351234567890121", 1000);
    ASSERT_EQ(history.HistoryBeginAttempt(&r, &cause), 0) << cause;
    EXPECT_GT(r.nId, 0);
    EXPECT_EQ(r.strUuid.size(), 36u);
    EXPECT_FALSE(r.strBench.empty());
    r.nComPort = 7;
    r.strCuRef = "QX71EU0100001";
    r.strChipId = "MT6589";
    r.strUsbLocation = "3-1.4";
    r.nPosition = kUnknownPositionNumber;
    r.strPositionLabel = "right hub 1";
    r.nTry = 3;
    r.strVersionBefore = "0000000";
    for (LaneStage s : {LaneStage::kPortDiscovery, LaneStage::kConnect, LaneStage::kFormat,
                        LaneStage::kDownload}) {
        r.stages.push_back({s, 1000 + static_cast<int64_t>(s) * 10});
        ASSERT_EQ(history.HistoryStageChange(r, s == LaneStage::kFormat, &cause), 0) << cause;
    }
    r.nBytesWritten = 123456789;
    r.fAverageMBps = 12.5;
    r.strVersionAfter = "0011231";
    r.bNckWritten = true;
    r.strNckFile = "/x/output/a.nck";
    r.nNckOffset = 4096;
    r.tEndMs = 5000;
    r.nState = AttemptState::kSucceeded;
    r.strResultMessage = "[COM7] Upgrade finished";
    ASSERT_EQ(history.HistoryEndAttempt(r, &cause), 0) << cause;

    std::vector<AttemptRecord> rows;
    ASSERT_EQ(history.HistoryQuery({}, &rows, &cause), 0) << cause;
    ASSERT_EQ(rows.size(), 1u);
    const AttemptRecord& got = rows[0];
    EXPECT_EQ(got.nId, r.nId);
    EXPECT_EQ(got.strUuid, r.strUuid);
    EXPECT_EQ(got.strBench, r.strBench);
    EXPECT_EQ(got.strCommand, "upgrade");
    EXPECT_EQ(got.nSlot, 2);
    EXPECT_EQ(got.nComPort, 7);
    EXPECT_EQ(got.strImei, r.strImei);
    EXPECT_EQ(got.strCuRef, r.strCuRef);
    EXPECT_EQ(got.strChipId, "MT6589");
    EXPECT_EQ(got.strUsbLocation, "3-1.4");
    EXPECT_EQ(got.nPosition, kUnknownPositionNumber);
    EXPECT_EQ(got.strPositionLabel, "right hub 1");
    EXPECT_EQ(got.nTry, 3);
    EXPECT_EQ(got.strVersionBefore, "0000000");
    EXPECT_EQ(got.strVersionAfter, "0011231");
    EXPECT_EQ(got.strUser, "tech");
    EXPECT_EQ(got.strServer, r.strServer);
    EXPECT_EQ(got.strSource, "FOTA");
    EXPECT_EQ(got.strToolVersion, "1.2.3.4");
    EXPECT_EQ(got.tStartMs, 1000);
    EXPECT_EQ(got.tEndMs, 5000);
    EXPECT_EQ(got.nBytesWritten, 123456789u);
    EXPECT_DOUBLE_EQ(got.fAverageMBps, 12.5);
    EXPECT_EQ(got.nState, AttemptState::kSucceeded);
    EXPECT_EQ(got.strResultMessage, r.strResultMessage);
    EXPECT_TRUE(got.bNckWritten);
    EXPECT_EQ(got.strNckFile, r.strNckFile);
    EXPECT_EQ(got.nNckOffset, 4096);
    ASSERT_EQ(got.stages.size(), 5u);
    for (size_t i = 0; i < got.stages.size(); ++i) {
        EXPECT_EQ(got.stages[i].nStage, r.stages[i].nStage) << i;
        EXPECT_EQ(got.stages[i].tReachedMs, r.stages[i].tReachedMs) << i;
    }

    // A record the file does not hold is an error, not a silent no-op.
    AttemptRecord stray = r;
    stray.nId = 999;
    EXPECT_NE(history.HistoryStageChange(stray, false, &cause), 0);
    EXPECT_NE(cause.find("attempt 999 is not in the history"), std::string::npos) << cause;
}

TEST_F(SqliteHistoryTest, OnlyAttemptsOfDeadProcessesAreMarkedInterrupted) {
    std::string cause;
    // A tool that died during a download, and one during port discovery.
    InDyingChild([&] {
        SqliteHistory history(File());
        if (history.HistoryOpen(nullptr, nullptr) != 0) ::_exit(1);
        AttemptRecord a = Started("351234567890121", 100);
        AttemptRecord b = Started("", 200);
        if (history.HistoryBeginAttempt(&a, nullptr) != 0) ::_exit(1);
        if (history.HistoryBeginAttempt(&b, nullptr) != 0) ::_exit(1);
        a.nComPort = 5;
        a.stages.push_back({LaneStage::kFormat, 150});
        a.stages.push_back({LaneStage::kDownload, 160});
        b.stages.push_back({LaneStage::kPortDiscovery, 210});
        if (history.HistoryStageChange(a, false, nullptr) != 0) ::_exit(1);
        if (history.HistoryStageChange(b, false, nullptr) != 0) ::_exit(1);
    });
    SqliteHistory next(File());
    std::vector<AttemptRecord> interrupted;
    ASSERT_EQ(next.HistoryOpen(&interrupted, &cause), 0) << cause;
    ASSERT_EQ(interrupted.size(), 2u);
    EXPECT_EQ(interrupted[0].strImei, "351234567890121");
    EXPECT_EQ(interrupted[0].nComPort, 5);
    EXPECT_EQ(interrupted[0].nState, AttemptState::kInterrupted);
    EXPECT_EQ(interrupted[0].strResultMessage, "interrupted during download");
    EXPECT_EQ(interrupted[0].tEndMs, 0);
    EXPECT_EQ(interrupted[1].strResultMessage, "interrupted during port discovery");

    // This process's own running attempt stays running.
    AttemptRecord own = Started("351234567890129", 300);
    ASSERT_EQ(next.HistoryBeginAttempt(&own, &cause), 0) << cause;

    // Marked once: the next start finds nothing more.
    SqliteHistory third(File());
    ASSERT_EQ(third.HistoryOpen(&interrupted, &cause), 0) << cause;
    EXPECT_TRUE(interrupted.empty());
    std::vector<AttemptRecord> rows;
    ASSERT_EQ(third.HistoryQuery({}, &rows, &cause), 0) << cause;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].nState, AttemptState::kRunning);
}

TEST_F(SqliteHistoryTest, QueriesFilterByHandsetDateAndOutcome) {
    SqliteHistory history(File());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    struct Row {
        const char* imei;
        int64_t start;
        AttemptState state;
        const char* command;
    };
    const Row table[] = {
        {"111", 1000, AttemptState::kSucceeded, "upgrade"},
        {"222", 2000, AttemptState::kFailed, "upgrade"},
        {"111", 3000, AttemptState::kInterrupted, "upgrade"},
        {"111", 4000, AttemptState::kSucceeded, "get-version"},
        {"333", 5000, AttemptState::kStopped, "upgrade"},
        {"354000000111000", 6000, AttemptState::kSucceeded, "upgrade"},
    };
    std::vector<int64_t> ids;
    for (const Row& row : table) {
        AttemptRecord r = Started(row.imei, row.start);
        r.strCommand = row.command;
        ASSERT_EQ(history.HistoryBeginAttempt(&r, &cause), 0) << cause;
        r.nState = row.state;
        r.tEndMs = row.start + 1;
        ASSERT_EQ(history.HistoryEndAttempt(r, &cause), 0) << cause;
        ids.push_back(r.nId);
    }
    struct Query {
        HistoryFilter filter;
        std::vector<size_t> rows;  // indexes into table
    };
    const Query queries[] = {
        {{}, {0, 1, 2, 3, 4, 5}},
        // Any part of the IMEI: its last digits, or a run in its middle.
        {{"111", 0, false}, {0, 2, 3, 5}},
        {{"111000", 0, false}, {5}},
        {{"0001110", 0, false}, {5}},
        {{"", 3000, false}, {2, 3, 4, 5}},
        {{"", 0, true}, {1, 2, 4}},
        {{"111", 2000, true}, {2}},
        {{"999", 0, false}, {}},
        // Quotes and wildcards in a filter are text, never SQL.
        {{"1' OR '1'='1", 0, false}, {}},
        {{"%", 0, false}, {}},
        {{"1_1", 0, false}, {}},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.filter.strImei + " since " + std::to_string(q.filter.tSinceMs));
        std::vector<AttemptRecord> rows;
        ASSERT_EQ(history.HistoryQuery(q.filter, &rows, &cause), 0) << cause;
        std::vector<int64_t> got;
        for (const AttemptRecord& r : rows) got.push_back(r.nId);
        std::vector<int64_t> want;
        for (size_t i : q.rows) want.push_back(ids[i]);
        EXPECT_EQ(got, want);
    }

    // The last upgrade of a handset skips Get Version and the asking attempt.
    AttemptRecord last;
    bool found = false;
    ASSERT_EQ(history.HistoryLastUpgrade("111", 0, &last, &found, &cause), 0) << cause;
    ASSERT_TRUE(found);
    EXPECT_EQ(last.nId, ids[2]);
    ASSERT_EQ(history.HistoryLastUpgrade("111", ids[2], &last, &found, &cause), 0) << cause;
    ASSERT_TRUE(found);
    EXPECT_EQ(last.nId, ids[0]);
    ASSERT_EQ(history.HistoryLastUpgrade("444", 0, &last, &found, &cause), 0) << cause;
    EXPECT_FALSE(found);
}

}  // namespace
}  // namespace pelmo::history
