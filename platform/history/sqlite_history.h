// The upgrade history in one SQLite file (the embedded default,
// "history.sqlite" in the installation's state folder): mode 0600, WAL,
// migrated to the current schema at open. Also the outbox of a bench whose
// history is kept on a shared server (PostgresHistory).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"
#include "platform/history/history_schema.h"
#include "platform/history/process_owner.h"

struct sqlite3;

namespace pelmo::history {

class SqliteHistory : public UpgradeHistory {
  public:
    // Nothing is opened before HistoryOpen.
    explicit SqliteHistory(std::string path);
    ~SqliteHistory() override;
    SqliteHistory(const SqliteHistory&) = delete;
    SqliteHistory& operator=(const SqliteHistory&) = delete;

    int HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) override;
    int HistoryBeginAttempt(AttemptRecord* record, std::string* cause) override;
    int HistoryStageChange(const AttemptRecord& record, bool durable, std::string* cause) override;
    int HistoryEndAttempt(const AttemptRecord& record, std::string* cause) override;
    int HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                     std::string* cause) override;
    int HistoryLastUpgrade(const std::string& imei, int64_t exceptId, AttemptRecord* last,
                           bool* found, std::string* cause) override;
    int HistoryRecentUpgrades(int32_t position, bool atPosition, size_t count,
                              std::vector<AttemptRecord>* out, std::string* cause) override;
    std::string HistoryDescription() override { return m_path; }

    // An attempt whose latest change has not reached the shared server.
    struct Unsent {
        AttemptRecord record;
        int64_t nRevision = 0;
    };
    // Up to `limit` of them, oldest attempt first.
    int TakeUnsent(size_t limit, std::vector<Unsent>* out, std::string* cause);
    // The server holds `revision` of attempt `id` (a later change stays unsent).
    int MarkSent(int64_t id, int64_t revision, std::string* cause);
    // True once some change waits for the server. False also when closed.
    bool HasUnsent();

    // Webhook deliveries. Once enabled, every attempt's end (and every
    // attempt marked interrupted) queues `render(attempt as stored)` in the
    // transaction that writes the end, so that a crash never ends an
    // attempt without its delivery; `queued` is called after that commit.
    using RenderDelivery = std::function<std::string(const AttemptRecord&)>;
    void EnableDeliveries(RenderDelivery render, std::function<void()> queued);
    struct Delivery {
        int64_t nId = 0;
        std::string strAttemptUuid;
        std::string strBody;
        int64_t nTries = 0;
    };
    // The oldest delivery still waiting; *found false when none waits.
    int TakeDelivery(Delivery* out, bool* found, std::string* cause);
    // Delivery `id` was answered: `state` kDelivered or kUndeliverable, or
    // kWaiting with one try more. `answer`: what the receiver said.
    int MarkDelivery(int64_t id, DeliveryState state, const std::string& answer,
                     std::string* cause);
    int HistoryUndeliverable(std::vector<UndeliverableReport>* out, std::string* cause) override;

    // The schema version of the open file; 0 when none is open.
    int SchemaVersion();

  private:
    int OpenLocked(std::string* cause);
    int MigrateLocked(std::string* cause);
    int MarkInterruptedLocked(std::vector<AttemptRecord>* interrupted, std::string* cause);
    // `ending`: the attempt's end, which queues its delivery.
    int WriteLocked(const AttemptRecord& record, bool durable, bool ending, std::string* cause);
    // A write transaction; `durable`: on disk once CommitLocked returns.
    int BeginLocked(bool durable, std::string* cause);
    int CommitLocked(const std::string& what, std::string* cause);
    int SelectLocked(const std::string& where, const std::vector<std::string>& args,
                     std::vector<AttemptRecord>* out, std::string* cause);
    int Fail(const std::string& what, std::string* cause);
    // Queues the deliveries of attempts `ids` in the open transaction.
    int QueueDeliveriesLocked(const std::string& ids, std::string* cause);

    const std::string m_path;
    const ProcessOwner m_owner;
    const std::string m_bench;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    RenderDelivery m_render;  // null: no deliveries are queued
    std::function<void()> m_queued;
};

}  // namespace pelmo::history
