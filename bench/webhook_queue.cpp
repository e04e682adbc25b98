// What the webhook costs a lane: an attempt's end with its document queued
// (the receiver away, the sender retrying beside) against the same end
// without a webhook, and how many documents a second the sender delivers
// to a receiver on this PC. The limit is the end's own write: queueing
// the document in the same transaction may at most double it (on a disk
// whose flush takes milliseconds, the ratio comes nearer to 1).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/figures.h"
#include "core/history/history_report.h"
#include "platform/history/sqlite_history.h"
#include "platform/history/webhook_sender.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using pelmo::AttemptRecord;
using pelmo::history::SqliteHistory;
using pelmo::history::WebhookConfig;
using pelmo::history::WebhookSender;

constexpr int kAttempts = 200;
constexpr int kRounds = 5;

AttemptRecord Attempt(int i) {
    AttemptRecord r;
    r.strCommand = "upgrade";
    r.strImei = "3512345678" + std::to_string(10000 + i);
    r.tStartMs = 1767000000000 + i;
    r.stages = {{pelmo::LaneStage::kStart, r.tStartMs}, {pelmo::LaneStage::kDownload, r.tStartMs}};
    return r;
}

// Milliseconds an attempt's end takes, the median of kAttempts ends.
double EndMs(SqliteHistory& history) {
    pelmo::bench::Rounds ends;
    for (int i = 0; i < kAttempts; ++i) {
        AttemptRecord r = Attempt(i);
        history.HistoryBeginAttempt(&r, nullptr);
        r.tEndMs = r.tStartMs + 1;
        r.nState = pelmo::AttemptState::kSucceeded;
        const auto t0 = Clock::now();
        history.HistoryEndAttempt(r, nullptr);
        ends.values.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ends.Median();
}

WebhookConfig Config(const std::string& url, const std::string& file) {
    WebhookConfig c;
    c.strUrl = url;
    c.strSecret = "bench-secret";
    c.strLockFile = file + ".webhook-lock";
    c.nFirstPauseMs = 5;
    c.nLongestPauseMs = 20;
    c.nDrainMs = 0;
    return c;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("pelmo-bench-webhook-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    pelmo::bench::Rounds ratio, rate;
    double plainMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string plainFile = (dir / ("plain" + std::to_string(round))).string();
        const std::string hookFile = (dir / ("hook" + std::to_string(round))).string();
        SqliteHistory plain(plainFile);
        plain.HistoryOpen(nullptr, nullptr);
        plainMs = EndMs(plain);

        // Nothing listens on the receiver's port: every try fails and the
        // sender keeps at it while the ends are measured.
        httplib::Server receiver;
        std::atomic<int> received{0};
        receiver.Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
            ++received;
            res.status = 204;
        });
        const int port = receiver.bind_to_any_port("127.0.0.1");
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
        SqliteHistory hooked(hookFile);
        auto sender =
            std::make_unique<WebhookSender>(hooked, Config("http://127.0.0.1:1/hook", hookFile));
        hooked.EnableDeliveries(pelmo::AttemptDocument, [&] { sender->Wake(); });
        hooked.HistoryOpen(nullptr, nullptr);
        sender->Start();
        const double hookedMs = EndMs(hooked);
        ratio.values.push_back(hookedMs / plainMs);
        sender.reset();

        // The receiver is there: the queue of kAttempts documents drains.
        std::thread serving([&] { receiver.listen_after_bind(); });
        while (!receiver.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WebhookSender drain(hooked, Config(url, hookFile));
        const auto t0 = Clock::now();
        drain.Start();
        while (received.load() < kAttempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rate.values.push_back(kAttempts / std::chrono::duration<double>(Clock::now() - t0).count());
        receiver.stop();
        serving.join();
    }
    char beside[64];
    std::snprintf(beside, sizeof beside, ", plain end %.2f ms", plainMs);
    pelmo::bench::PrintFigure("attempt_end_with_webhook_ratio", ratio, "goal <= 2", beside);
    pelmo::bench::PrintFigure("webhook_deliveries_per_second", rate, "info");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
