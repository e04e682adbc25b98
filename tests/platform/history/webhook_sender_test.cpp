// Webhook delivery against a real HTTP receiver: the signed document of
// each ended attempt, in order and once per 2xx answer while the receiver
// goes and comes back, refused documents kept aside, the queue surviving a
// restart and a killed process, one sender per history file; and the
// settings a bench may give.
#include "platform/history/webhook_sender.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/history/history_report.h"
#include "platform/history/history_store.h"
#include "tests/support/sqlite_query.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webhook_receiver.h"

namespace pelmo::history {
namespace {

using test::QueryOne;
using test::TempFolder;
using test::WebhookReceiver;

constexpr const char* kSecret = "factory-shared-secret";

// Polls `done` until it holds; false after a guard that only catches hangs.
bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A bench's history file with its webhook sender, as a tool process has it.
class Bench {
  public:
    Bench(const std::string& file, const std::string& url, const std::string& ca = "")
        : m_history(file) {
        WebhookConfig config;
        config.strUrl = url;
        config.strCaFile = ca;
        config.strSecret = kSecret;
        config.strLockFile = file + ".webhook-lock";
        config.nFirstPauseMs = 20;
        config.nLongestPauseMs = 200;
        config.nIdlePollMs = 50;
        config.nDrainMs = 0;
        m_sender = std::make_unique<WebhookSender>(m_history, config);
        m_history.EnableDeliveries(AttemptDocument, [this] { m_sender->Wake(); });
    }
    ~Bench() { m_sender.reset(); }

    bool Open(std::vector<AttemptRecord>* interrupted = nullptr) {
        std::string cause;
        const bool ok = m_history.HistoryOpen(interrupted, &cause) == 0;
        EXPECT_TRUE(ok) << cause;
        if (ok) m_sender->Start();
        return ok;
    }
    // One attempt from its start to its end; its uuid.
    std::string RunAttempt(const std::string& imei, AttemptState state = AttemptState::kSucceeded) {
        AttemptRecord r;
        r.strCommand = "upgrade";
        r.strImei = imei;
        r.tStartMs = 1767000000000;
        r.stages.push_back({LaneStage::kStart, r.tStartMs});
        std::string cause;
        EXPECT_EQ(m_history.HistoryBeginAttempt(&r, &cause), 0) << cause;
        r.stages.push_back({LaneStage::kDownload, r.tStartMs + 1000});
        r.tEndMs = r.tStartMs + 2000;
        r.nState = state;
        r.nResultCode = state == AttemptState::kSucceeded ? 0 : 1014;
        EXPECT_EQ(m_history.HistoryEndAttempt(r, &cause), 0) << cause;
        return r.strUuid;
    }
    SqliteHistory& History() { return m_history; }

  private:
    SqliteHistory m_history;
    std::unique_ptr<WebhookSender> m_sender;
};

class WebhookSenderTest : public ::testing::Test {
  protected:
    std::string File() const { return m_dir.Path() + "/state/history.sqlite"; }
    std::string Tries() const {
        return QueryOne(File(), "SELECT tries FROM delivery WHERE id = 1");
    }
    TempFolder m_dir;
    WebhookReceiver m_receiver{kSecret};
};

TEST_F(WebhookSenderTest, EveryAttemptArrivesSignedOnceAndInOrderWhileTheReceiverComesBack) {
    const int port = m_receiver.Start();
    ASSERT_NE(port, 0);
    const std::string url = m_receiver.Url();
    m_receiver.Stop();

    Bench bench(File(), url);
    ASSERT_TRUE(bench.Open());
    const std::vector<std::string> uuids = {
        bench.RunAttempt("351234567890121"), bench.RunAttempt("351234567890122"),
        bench.RunAttempt("351234567890123", AttemptState::kFailed)};
    // The receiver is away: the first document is tried again and again.
    ASSERT_TRUE(Eventually([&] { return std::atoi(Tries().c_str()) >= 2; })) << Tries();

    // Back, but busy at first: those answers are tried again, the order kept.
    m_receiver.Answer({503, 429, 408});
    ASSERT_EQ(m_receiver.Start(port), port);
    ASSERT_TRUE(m_receiver.WaitForDelivered(3));
    const std::vector<WebhookReceiver::Received> got = m_receiver.All();
    ASSERT_EQ(got.size(), 6u);
    const int answers[] = {503, 429, 408, 204, 204, 204};
    const std::string order[] = {uuids[0], uuids[0], uuids[0], uuids[0], uuids[1], uuids[2]};
    std::vector<AttemptRecord> stored;
    std::string cause;
    ASSERT_EQ(bench.History().HistoryQuery({}, &stored, &cause), 0) << cause;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(got[i].signatureOk);
        EXPECT_EQ(got[i].answered, answers[i]);
        EXPECT_EQ(got[i].attempt, order[i]);
    }
    // Each document is the attempt as the history's JSON gives it.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[3 + i].body, AttemptDocument(stored[i]));
        const nlohmann::json doc = nlohmann::json::parse(got[3 + i].body);
        EXPECT_EQ(doc["uuid"], uuids[i]);
        EXPECT_EQ(doc["stages"].back()["stage"], "download");
    }
    EXPECT_EQ(nlohmann::json::parse(got[5].body)["state"], "failed");
    // The sender marks a document delivered after its answer has arrived.
    EXPECT_TRUE(Eventually([&] {
        return QueryOne(File(), "SELECT count(*) FROM delivery WHERE state = 1") == "3";
    })) << QueryOne(File(), "SELECT count(*) FROM delivery WHERE state = 1");
}

TEST_F(WebhookSenderTest, ARefusedDocumentIsSetAsideListedAndNeverSentAgain) {
    ASSERT_NE(m_receiver.Start(), 0);
    m_receiver.Answer({400});
    std::string refused, second;
    {
        Bench bench(File(), m_receiver.Url());
        ASSERT_TRUE(bench.Open());
        refused = bench.RunAttempt("351234567890121");
        second = bench.RunAttempt("351234567890122");
        ASSERT_TRUE(m_receiver.WaitForDelivered(1));

        // The refusal is stored once its answer has arrived.
        std::vector<UndeliverableReport> listed;
        std::string cause;
        ASSERT_TRUE(Eventually([&] {
            listed.clear();
            return bench.History().HistoryUndeliverable(&listed, &cause) == 0 && !listed.empty();
        })) << cause;
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].strAttemptUuid, refused);
        EXPECT_EQ(listed[0].strImei, "351234567890121");
        EXPECT_EQ(listed[0].strAnswer, "HTTP 400: refused by the test");
        EXPECT_NE(UndeliverableText(listed).find(refused), std::string::npos);
    }
    // The next run sends its own attempt and neither of the answered ones.
    Bench again(File(), m_receiver.Url());
    ASSERT_TRUE(again.Open());
    const std::string third = again.RunAttempt("351234567890123");
    ASSERT_TRUE(m_receiver.WaitForDelivered(2));
    const std::vector<WebhookReceiver::Received> got = m_receiver.All();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].attempt, refused);
    EXPECT_EQ(got[0].answered, 400);
    EXPECT_EQ(got[1].attempt, second);
    EXPECT_EQ(got[2].attempt, third);
}

TEST_F(WebhookSenderTest, QueuedDocumentsOutliveTheProcessAndInterruptedAttemptsAreSentToo) {
    const int port = m_receiver.Start();
    ASSERT_NE(port, 0);
    const std::string url = m_receiver.Url();
    m_receiver.Stop();
    std::filesystem::create_directories(m_dir.Path() + "/state");
    // A process that ends one attempt while the receiver is away, begins
    // another and dies without any clean-up.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Bench dying(File(), url);
        dying.Open();
        dying.RunAttempt("351234567890121");
        AttemptRecord open;
        open.strCommand = "upgrade";
        open.strImei = "351234567890122";
        open.tStartMs = 1767000000000;
        open.stages.push_back({LaneStage::kStart, open.tStartMs});
        open.stages.push_back({LaneStage::kFormat, open.tStartMs + 1});
        dying.History().HistoryBeginAttempt(&open, nullptr);
        dying.History().HistoryStageChange(open, true, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(QueryOne(File(), "SELECT count(*) FROM delivery WHERE state = 0"), "1");

    ASSERT_EQ(m_receiver.Start(port), port);
    Bench next(File(), url);
    std::vector<AttemptRecord> interrupted;
    ASSERT_TRUE(next.Open(&interrupted));
    ASSERT_EQ(interrupted.size(), 1u);
    ASSERT_TRUE(m_receiver.WaitForDelivered(2));
    const std::vector<WebhookReceiver::Received> got = m_receiver.All();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(got[0].body)["imei"], "351234567890121");
    const nlohmann::json cut = nlohmann::json::parse(got[1].body);
    EXPECT_EQ(cut["uuid"], interrupted[0].strUuid);
    EXPECT_EQ(cut["state"], "interrupted");
    EXPECT_EQ(cut["resultMessage"], "interrupted during format");
}

TEST_F(WebhookSenderTest, OfTwoProcessesOnOneHistoryOnlyOneSends) {
    ASSERT_NE(m_receiver.Start(), 0);
    Bench gui(File(), m_receiver.Url());
    Bench cli(File(), m_receiver.Url());
    ASSERT_TRUE(gui.Open());
    ASSERT_TRUE(cli.Open());
    const std::string first = gui.RunAttempt("351234567890121");
    const std::string second = cli.RunAttempt("351234567890122");
    ASSERT_TRUE(m_receiver.WaitForDelivered(2));
    // A third document marks the end of what either sender sent before it.
    const std::string third = gui.RunAttempt("351234567890123");
    ASSERT_TRUE(m_receiver.WaitForDelivered(3));
    const std::vector<WebhookReceiver::Received> got = m_receiver.All();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].attempt, first);
    EXPECT_EQ(got[1].attempt, second);
    EXPECT_EQ(got[2].attempt, third);
}

TEST_F(WebhookSenderTest, AnHttpsReceiverIsVerifiedAgainstTheCaFile) {
    const std::string pki = m_dir.Path() + "/pki";
    ASSERT_EQ(std::system(("sh " + std::string(PELMO_SOURCE_DIR) + "/scripts/make-sim-pki.sh " +
                           pki + " >/dev/null")
                              .c_str()),
              0);
    WebhookReceiver tls(kSecret, pki + "/server.crt", pki + "/server.key");
    ASSERT_NE(tls.Start(), 0);
    {
        // A CA that did not sign the receiver's certificate: nothing goes,
        // the document waits.
        Bench wrong(File(), tls.Url(), pki + "/untrusted-ca.crt");
        ASSERT_TRUE(wrong.Open());
        wrong.RunAttempt("351234567890121");
        ASSERT_TRUE(Eventually([&] { return std::atoi(Tries().c_str()) >= 2; })) << Tries();
        EXPECT_NE(QueryOne(File(), "SELECT answer FROM delivery WHERE id = 1").find("certificate"),
                  std::string::npos);
    }
    EXPECT_TRUE(tls.All().empty());
    Bench right(File(), tls.Url(), pki + "/ca.crt");
    ASSERT_TRUE(right.Open());
    ASSERT_TRUE(tls.WaitForDelivered(1));
    EXPECT_TRUE(tls.All()[0].signatureOk);
}

TEST(WebhookSettings, OnlyHttpsOrLoopbackHttpIsTaken) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://mes.example/pelmo", ""},
        {"HTTPS://mes.example:8443/hook?line=4", ""},
        {"http://127.0.0.1:8080/hook", ""},
        {"http://127.9.9.9/hook", ""},
        {"http://localhost/hook", ""},
        {"http://[::1]:9000/hook", ""},
        {"http://mes.example/hook", "unencrypted to another host"},
        {"http://10.0.0.5/hook", "unencrypted to another host"},
        {"http://128.0.0.1/hook", "unencrypted to another host"},
        {"ftp://mes.example/hook", "must be an https URL"},
        {"https://user:secret@mes.example/hook", "without user name and password"},
        {"not a url", "without user name and password"},
    };
    for (const auto& [url, problem] : cases) {
        const std::string found = WebhookUrlProblem(url);
        if (problem[0] == '\0') {
            EXPECT_EQ(found, "") << url;
        } else {
            EXPECT_NE(found.find(problem), std::string::npos) << url << ": " << found;
        }
    }
}

TEST(WebhookSettings, TheSecretMustBeAPrivateFileThatHoldsOne) {
    TempFolder dir;
    struct Case {
        const char* name;
        const char* text;
        mode_t mode;
        const char* problem;  // empty: accepted
    };
    const Case cases[] = {
        {"good", "s3cret\n", 0600, ""},
        {"group writes", "s3cret\n", 0660, "its group may change it (mode 0660)"},
        {"open", "s3cret", 0644, "others have access (mode 0644)"},
        {"empty", "\n", 0600, "is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, c.text);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string secret, problem;
        const bool ok = ReadWebhookSecret(path, &secret, &problem);
        EXPECT_EQ(ok, c.problem[0] == '\0') << problem;
        if (ok) {
            EXPECT_EQ(secret, "s3cret");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
    std::string secret, problem;
    EXPECT_FALSE(ReadWebhookSecret(dir.File("missing"), &secret, &problem));
    EXPECT_NE(problem.find("cannot be read"), std::string::npos) << problem;

    // Through the history settings: each half alone is refused.
    HistorySettings settings;
    settings.strWebhookUrl = "https://mes.example/hook";
    EXPECT_NE(WebhookSettingsProblem(settings).find("WebhookSecretFile is not"), std::string::npos);
    settings.strWebhookSecretFile = dir.File("good");
    EXPECT_EQ(WebhookSettingsProblem(settings), "");
    settings.strWebhookUrl.clear();
    EXPECT_NE(WebhookSettingsProblem(settings).find("WebhookUrl is not"), std::string::npos);
}

TEST(WebhookSignature, IsTheHexHmacSha256OfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(WebhookSignature("what do ya want for nothing?", "Jefe"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace pelmo::history
