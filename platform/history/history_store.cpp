#include "platform/history/history_store.h"

#include <cstdlib>

#include "core/history/history_report.h"
#include "platform/history/postgres_history.h"
#include "platform/history/sqlite_history.h"
#include "platform/history/webhook_sender.h"

namespace pelmo::history {

namespace {

constexpr const char* kFileName = "history.sqlite";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A history whose ended attempts also go to the webhook: the bench's own
// file queues them, the sender posts them.
class DeliveringHistory : public UpgradeHistory {
  public:
    DeliveringHistory(std::unique_ptr<UpgradeHistory> inner, SqliteHistory* local,
                      WebhookConfig config, bool send)
        : m_inner(std::move(inner)),
          m_local(local),
          m_send(send),
          m_sender(*local, std::move(config)) {}

    int HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) override {
        m_local->EnableDeliveries(AttemptDocument, [this] { m_sender.Wake(); });
        const int rc = m_inner->HistoryOpen(interrupted, cause);
        if (rc == 0 && m_send) m_sender.Start();
        return rc;
    }
    int HistoryBeginAttempt(AttemptRecord* record, std::string* cause) override {
        return m_inner->HistoryBeginAttempt(record, cause);
    }
    int HistoryStageChange(const AttemptRecord& record, bool durable, std::string* cause) override {
        return m_inner->HistoryStageChange(record, durable, cause);
    }
    int HistoryEndAttempt(const AttemptRecord& record, std::string* cause) override {
        return m_inner->HistoryEndAttempt(record, cause);
    }
    int HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                     std::string* cause) override {
        return m_inner->HistoryQuery(filter, out, cause);
    }
    int HistoryLastUpgrade(const std::string& imei, int64_t exceptId, AttemptRecord* last,
                           bool* found, std::string* cause) override {
        return m_inner->HistoryLastUpgrade(imei, exceptId, last, found, cause);
    }
    int HistoryUndeliverable(std::vector<UndeliverableReport>* out, std::string* cause) override {
        return m_inner->HistoryUndeliverable(out, cause);
    }
    std::string HistoryDescription() override { return m_inner->HistoryDescription(); }

  private:
    // The sender stops before the history it reads closes.
    std::unique_ptr<UpgradeHistory> m_inner;
    SqliteHistory* m_local;
    const bool m_send;
    WebhookSender m_sender;
};

}  // namespace

HistorySettings HistorySettingsOf(const InstallationSettings& install) {
    HistorySettings s;
    s.strDatabase = install.strHistoryDatabase;
    s.strStateFolder = install.strStateFolder;
    s.strCaFile = install.strCaFile;
    s.strWebhookUrl = install.strWebhookUrl;
    s.strWebhookSecretFile = install.strWebhookSecretFile;
    return s;
}

std::string WebhookSettingsProblem(const HistorySettings& settings) {
    if (settings.strWebhookUrl.empty()) {
        return settings.strWebhookSecretFile.empty()
                   ? std::string()
                   : "WebhookSecretFile is set but WebhookUrl is not: set both, or neither";
    }
    std::string problem = WebhookUrlProblem(settings.strWebhookUrl);
    std::string secret;
    if (problem.empty()) ReadWebhookSecret(settings.strWebhookSecretFile, &secret, &problem);
    return problem;
}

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
    std::unique_ptr<UpgradeHistory> history;
    SqliteHistory* local = nullptr;
    if (IsPostgresUri(settings.strDatabase)) {
        PostgresConfig config;
        config.strUri = settings.strDatabase;
        config.strCaFile = settings.strCaFile;
        config.strLocalFile = LocalHistoryFile(settings);
        auto server = std::make_unique<PostgresHistory>(config);
        local = &server->Local();
        history = std::move(server);
    } else {
        auto file = std::make_unique<SqliteHistory>(LocalHistoryFile(settings));
        local = file.get();
        history = std::move(file);
    }
    WebhookConfig webhook;
    if (settings.strWebhookUrl.empty() || !WebhookUrlProblem(settings.strWebhookUrl).empty()) {
        return history;
    }
    std::string problem;
    if (!ReadWebhookSecret(settings.strWebhookSecretFile, &webhook.strSecret, &problem)) {
        return history;
    }
    webhook.strUrl = settings.strWebhookUrl;
    webhook.strCaFile = settings.strCaFile;
    webhook.strLockFile = LocalHistoryFile(settings) + ".webhook-lock";
    return std::make_unique<DeliveringHistory>(std::move(history), local, std::move(webhook),
                                               settings.bSendWebhooks);
}

}  // namespace pelmo::history
