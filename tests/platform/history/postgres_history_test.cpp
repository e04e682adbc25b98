// The history on a real PostgreSQL server: the same schema, attempts sent
// from the bench's file, the offline queue sent in order and exactly once,
// and the TLS rule that no URI can weaken.
#include "platform/history/postgres_history.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/history/history_schema.h"
#include "temp_postgres.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_folder.h"

namespace pelmo::history {
namespace {

using test::TempFolder;
using test::TempPostgres;

// Rows of one query, as texts; empty on failure.
std::vector<std::vector<std::string>> ServerRows(const std::string& uri, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGconn* conn = PQconnectdb(uri.c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                std::vector<std::string> row;
                for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetvalue(r, i, c));
                rows.push_back(row);
            }
        }
        PQclear(r);
    }
    PQfinish(conn);
    return rows;
}

AttemptRecord Attempt(const std::string& imei, int64_t t) {
    AttemptRecord r;
    r.strCommand = "upgrade";
    r.strImei = imei;
    r.strCuRef = "QX71EU0100001";
    r.nComPort = 5;
    r.tStartMs = t;
    r.stages = {{LaneStage::kStart, t}, {LaneStage::kDownload, t + 10}};
    return r;
}

// Begins and ends one attempt through `history`.
void Record(UpgradeHistory& history, AttemptRecord* r) {
    std::string cause;
    ASSERT_EQ(history.HistoryBeginAttempt(r, &cause), 0) << cause;
    r->stages.push_back({LaneStage::kInfoBlockWrite, r->tStartMs + 20});
    r->tEndMs = r->tStartMs + 30;
    r->nState = AttemptState::kSucceeded;
    r->nBytesWritten = 4096;
    ASSERT_EQ(history.HistoryEndAttempt(*r, &cause), 0) << cause;
}

class PostgresHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (TempPostgres::BinFolder().empty()) {
            GTEST_SKIP() << "PostgreSQL tests skipped: initdb and pg_ctl not found (Debian "
                            "package postgresql; scripts/setup.sh installs it)";
        }
        // The server's user must reach its folder inside ours.
        ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0711), 0);
        m_server = std::make_unique<TempPostgres>(m_dir.Path() + "/pg");
        ASSERT_TRUE(m_server->Init()) << m_server->Error();
        ASSERT_TRUE(m_server->Start()) << m_server->Error() << "\n" << m_dir.Read("pg/log");
    }
    void TearDown() override {
        if (m_server) m_server->Stop();
    }

    PostgresConfig Config() const {
        PostgresConfig config;
        config.strUri = m_server->SocketUri();
        config.strLocalFile = m_dir.Path() + "/state/history.sqlite";
        return config;
    }
    std::vector<std::vector<std::string>> Server(const std::string& sql) const {
        return ServerRows(m_server->SocketUri(), sql);
    }
    // One statement without rows; true when the server did it.
    bool ServerExec(const std::string& sql) const {
        PGconn* conn = PQconnectdb(m_server->SocketUri().c_str());
        bool ok = false;
        if (PQstatus(conn) == CONNECTION_OK) {
            PGresult* r = PQexec(conn, sql.c_str());
            ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        PQfinish(conn);
        return ok;
    }

    TempFolder m_dir;
    std::unique_ptr<TempPostgres> m_server;
};

TEST_F(PostgresHistoryTest, AttemptsReachTheServerInTheSameSchema) {
    PostgresHistory history(Config());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord r = Attempt("351234567890121", 1000);
    Record(history, &r);
    ASSERT_EQ(history.SendUnsent(&cause), 0) << cause;

    EXPECT_EQ(Server("SELECT version FROM schema_version"),
              (std::vector<std::vector<std::string>>{{std::to_string(kSchemaVersion)}}));
    // Every column of the file's attempt table is on the server too.
    std::vector<std::vector<std::string>> columns =
        Server("SELECT column_name FROM information_schema.columns WHERE table_name = 'attempt'");
    for (const std::string& c : AttemptColumns()) {
        EXPECT_NE(std::find(columns.begin(), columns.end(), std::vector<std::string>{c}),
                  columns.end())
            << c;
    }

    std::vector<AttemptRecord> rows;
    ASSERT_EQ(history.HistoryQuery({}, &rows, &cause), 0) << cause;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].strUuid, r.strUuid);
    EXPECT_EQ(rows[0].strBench, r.strBench);
    EXPECT_EQ(rows[0].strImei, r.strImei);
    EXPECT_EQ(rows[0].nState, AttemptState::kSucceeded);
    EXPECT_EQ(rows[0].nBytesWritten, 4096u);
    EXPECT_EQ(rows[0].tEndMs, 1030);
    ASSERT_EQ(rows[0].stages.size(), 3u);
    EXPECT_EQ(rows[0].stages[2].nStage, LaneStage::kInfoBlockWrite);

    // A second bench's history on the same server sees both.
    PostgresConfig other = Config();
    other.strLocalFile = m_dir.Path() + "/other/history.sqlite";
    PostgresHistory second(other);
    ASSERT_EQ(second.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord r2 = Attempt("351234567890122", 2000);
    Record(second, &r2);
    ASSERT_EQ(second.SendUnsent(&cause), 0) << cause;
    // A handset is found by any part of its IMEI, as by the whole.
    for (const char* imei : {"351234567890122", "67890122", "0122"}) {
        SCOPED_TRACE(imei);
        ASSERT_EQ(history.HistoryQuery({imei, 0, false}, &rows, &cause), 0) << cause;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].strUuid, r2.strUuid);
    }
}

TEST_F(PostgresHistoryTest, AttemptsMadeWhileTheServerIsAwayArriveInOrderExactlyOnce) {
    PostgresHistory history(Config());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord first = Attempt("351234567890120", 500);
    Record(history, &first);
    ASSERT_EQ(history.SendUnsent(&cause), 0) << cause;

    ASSERT_TRUE(m_server->Stop());
    std::vector<std::string> uuids = {first.strUuid};
    for (int i = 1; i <= 3; ++i) {
        AttemptRecord r = Attempt("35123456789012" + std::to_string(i), 1000 * i);
        Record(history, &r);  // the lane never notices
        uuids.push_back(r.strUuid);
    }
    EXPECT_NE(history.SendUnsent(&cause), 0);
    // Asked meanwhile: this bench's own attempts, and said so.
    std::vector<AttemptRecord> rows;
    EXPECT_NE(history.HistoryQuery({}, &rows, &cause), 0);
    EXPECT_NE(cause.find("only this bench's own attempts are shown"), std::string::npos) << cause;
    EXPECT_EQ(rows.size(), 4u);

    ASSERT_TRUE(m_server->Start()) << m_server->Error();
    // The first question once it is back sends what waited, then answers.
    ASSERT_EQ(history.HistoryQuery({}, &rows, &cause), 0) << cause;
    std::vector<std::string> answered;
    for (const AttemptRecord& r : rows) answered.push_back(r.strUuid);
    EXPECT_EQ(answered, uuids);
    EXPECT_FALSE(history.Local().HasUnsent());
    std::vector<std::vector<std::string>> sent = Server("SELECT uuid FROM attempt ORDER BY id");
    std::vector<std::string> order;
    for (const auto& row : sent) order.push_back(row[0]);
    EXPECT_EQ(order, uuids);
    EXPECT_EQ(Server("SELECT count(*) FROM stage"),
              (std::vector<std::vector<std::string>>{{"12"}}));

    // The bench stopped after the server's commit but before its own mark:
    // everything is sent again and stored once.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Config().strLocalFile.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE attempt SET sent_revision = 0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(history.SendUnsent(&cause), 0) << cause;
    EXPECT_EQ(Server("SELECT count(*), count(DISTINCT uuid) FROM attempt"),
              (std::vector<std::vector<std::string>>{{"4", "4"}}));
    EXPECT_EQ(Server("SELECT count(*) FROM stage"),
              (std::vector<std::vector<std::string>>{{"12"}}));
    EXPECT_FALSE(history.Local().HasUnsent());
}

// The server answers but will not store this bench's changes: the answer
// holds them from the bench's own file, and says so.
TEST_F(PostgresHistoryTest, ChangesTheServerRefusesAreMergedIntoTheAnswerAndSaidSo) {
    PostgresHistory history(Config());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord sent = Attempt("351234567890121", 1000);
    Record(history, &sent);
    ASSERT_EQ(history.SendUnsent(&cause), 0) << cause;
    ASSERT_TRUE(
        ServerExec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'read only'; END $$"));
    ASSERT_TRUE(
        ServerExec("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON attempt "
                   "FOR EACH ROW EXECUTE FUNCTION refuse()"));
    // The sent attempt changes again, a new one begins: neither reaches it.
    sent.strResultMessage = "changed";
    ASSERT_EQ(history.HistoryStageChange(sent, true, &cause), 0) << cause;
    AttemptRecord waiting = Attempt("351234567890122", 2000);
    Record(history, &waiting);

    std::vector<AttemptRecord> rows;
    EXPECT_NE(history.HistoryQuery({}, &rows, &cause), 0);
    EXPECT_NE(cause.find("2 attempts of this bench not yet on the server are shown"),
              std::string::npos)
        << cause;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].strUuid, sent.strUuid);
    EXPECT_EQ(rows[0].strResultMessage, "changed");
    EXPECT_EQ(rows[1].strUuid, waiting.strUuid);
    // A filter holds for the merged attempts too.
    EXPECT_NE(history.HistoryQuery({"351234567890122", 0, false}, &rows, &cause), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].strUuid, waiting.strUuid);
    EXPECT_TRUE(history.Local().HasUnsent());
}

TEST_F(PostgresHistoryTest, SenderDeliversWithoutBeingAsked) {
    PostgresHistory history(Config());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord r = Attempt("351234567890121", 1000);
    Record(history, &r);
    // Only a guard against a hang: the sender runs on its own.
    for (int i = 0; i < 3000 && history.Local().HasUnsent(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(history.Local().HasUnsent());
    EXPECT_EQ(Server("SELECT uuid FROM attempt"),
              (std::vector<std::vector<std::string>>{{r.strUuid}}));
}

TEST(PostgresUri, PasswordOrGarbledUriIsRefused) {
    TempFolder dir;
    std::string cause;
    PostgresConfig withPassword;
    withPassword.strUri = "postgresql://tech:secret@db.example/history";
    withPassword.strLocalFile = dir.Path() + "/history.sqlite";
    PostgresHistory refused(withPassword);
    EXPECT_NE(refused.HistoryOpen(nullptr, &cause), 0);
    EXPECT_NE(cause.find("must not hold a password"), std::string::npos) << cause;
    EXPECT_EQ(cause.find("secret"), std::string::npos) << cause;

    PostgresConfig garbled = withPassword;
    garbled.strUri = "postgresql://[::1/x";
    PostgresHistory bad(garbled);
    EXPECT_NE(bad.HistoryOpen(nullptr, &cause), 0);
    EXPECT_NE(cause.find("not a PostgreSQL URI"), std::string::npos) << cause;
}

TEST_F(PostgresHistoryTest, TcpServerGetsAttemptsOnlyOverTlsVerifiedAgainstTheCa) {
    m_server->Stop();
    const std::string pki = m_dir.Path() + "/pki";
    ASSERT_EQ(std::system(("sh " + std::string(PELMO_SOURCE_DIR) + "/scripts/make-sim-pki.sh " +
                           pki + " >/dev/null")
                              .c_str()),
              0);
    struct Case {
        const char* name;
        bool tls;
        const char* ca;
        const char* uriTail;  // the URI cannot weaken the check
        bool sent;
        const char* why;  // in the cause when not sent
    };
    const Case cases[] = {
        {"verified TLS", true, "ca.crt", "", true, ""},
        {"certificate of another CA", true, "untrusted-ca.crt", "?sslmode=require", false,
         "certificate verify failed"},
        {"no TLS on the server", false, "ca.crt", "?sslmode=disable", false,
         "server does not support SSL"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = test::ClosedLoopbackPort();
        ASSERT_NE(port, 0);
        const std::string folder = m_dir.Path() + "/tcp" + std::to_string(n);
        TempPostgres tcp(folder, port);
        ASSERT_TRUE(tcp.Init()) << tcp.Error();
        if (c.tls) {
            ASSERT_TRUE(tcp.UseTls(pki + "/server.crt", pki + "/server.key"));
        }
        ASSERT_TRUE(tcp.Start()) << tcp.Error();
        PostgresConfig config = Config();
        config.strLocalFile = m_dir.Path() + "/state" + std::to_string(n++) + "/history.sqlite";
        config.strUri =
            "postgresql://pelmo@127.0.0.1:" + std::to_string(port) + "/postgres" + c.uriTail;
        config.strCaFile = pki + "/" + c.ca;
        PostgresHistory history(config);
        std::string cause;
        ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
        AttemptRecord r = Attempt("351234567890121", 1000);
        Record(history, &r);
        EXPECT_EQ(history.SendUnsent(&cause) == 0, c.sent) << cause;
        if (!c.sent) {
            EXPECT_NE(cause.find(c.why), std::string::npos) << cause;
        }
        EXPECT_NE(history.Local().HasUnsent(), c.sent);
        const auto onServer = ServerRows(
            tcp.SocketUri(), "SELECT count(*) FROM pg_tables WHERE tablename = 'attempt'");
        EXPECT_EQ(onServer, (std::vector<std::vector<std::string>>{{c.sent ? "1" : "0"}}));
    }
}

TEST_F(PostgresHistoryTest, FleetViewsCountEachBenchPositionAndDayWithFirstPassYield) {
    PostgresHistory history(Config());
    std::string cause;
    ASSERT_EQ(history.HistoryOpen(nullptr, &cause), 0) << cause;
    AttemptRecord migrate = Attempt("351234567890100", 1000);
    migrate.strCommand = "get-version";  // no upgrade: in no view
    Record(history, &migrate);
    ASSERT_EQ(history.SendUnsent(&cause), 0) << cause;

    // Day 1 is 2027-01-04 (UTC), day 2 the day after.
    constexpr int64_t kDay1 = 1799020800000;
    constexpr int64_t kDay2 = kDay1 + 86400000;
    struct Row {
        const char* bench;
        int position;
        const char* label;
        const char* imei;
        int64_t at;
        int state;
    };
    const Row rows[] = {
        {"bench-a", 1, "A1", "351234567890001", kDay1 + 1000, 2},  // fails first ...
        {"bench-a", 1, "A1", "351234567890001", kDay1 + 2000, 1},  // ... then succeeds
        {"bench-a", 1, "A1", "351234567890002", kDay1 + 3000, 1},
        {"bench-a", 1, "A1", "", kDay1 + 4000, 2},  // never identified
        {"bench-a", 2, "A2", "351234567890003", kDay1 + 5000, 1},
        {"bench-b", 1, "B1", "351234567890004", kDay1 + 6000, 3},  // stopped first ...
        {"bench-b", 1, "B1", "351234567890004", kDay2 + 1000, 1},  // ... done the next day
        {"bench-b", 1, "B1", "351234567890005", kDay2 + 2000, 0},  // still running
    };
    int n = 0;
    for (const Row& r : rows) {
        const std::string sql =
            "INSERT INTO attempt (uuid, bench, command, slot, imei, started_at, state, "
            "bench_position, bench_position_label) VALUES ('fleet-" +
            std::to_string(n++) + "', '" + r.bench + "', 'upgrade', 0, '" + r.imei + "', " +
            std::to_string(r.at) + ", " + std::to_string(r.state) + ", " +
            std::to_string(r.position) + ", '" + r.label + "')";
        ASSERT_TRUE(ServerRows(m_server->SocketUri(), sql + " RETURNING id").size() == 1) << sql;
    }
    const std::vector<std::vector<std::string>> daily = Server(
        "SET TimeZone = 'UTC'; SELECT bench, position, position_label, day, attempts, succeeded, "
        "failed, stopped, interrupted, handsets, first_passes, first_pass_succeeded, "
        "coalesce(first_pass_yield::text, 'none') FROM fleet_daily ORDER BY bench, position, day");
    const std::vector<std::vector<std::string>> expected = {
        {"bench-a", "1", "A1", "2027-01-04", "4", "2", "2", "0", "0", "2", "2", "1", "0.5000"},
        {"bench-a", "2", "A2", "2027-01-04", "1", "1", "0", "0", "0", "1", "1", "1", "1.0000"},
        {"bench-b", "1", "B1", "2027-01-04", "1", "0", "0", "1", "0", "1", "1", "0", "0.0000"},
        {"bench-b", "1", "B1", "2027-01-05", "2", "1", "0", "0", "0", "2", "0", "0", "none"},
    };
    EXPECT_EQ(daily, expected);
}

}  // namespace
}  // namespace pelmo::history
