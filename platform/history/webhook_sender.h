// Webhook delivery of every ended attempt (`WebhookUrl`, `WebhookSecretFile`
// in pelmo-install.ini). The attempt's end queues its JSON document in the
// bench's own history file (SqliteHistory's "delivery" table); one sender
// thread POSTs the queue in order, signed with HMAC-SHA256 of the body:
//
//   X-Pelmo-Attempt: <attempt uuid>
//   X-Pelmo-Signature: sha256=<hex>
//
// A 2xx answer marks the delivery done; while the receiver cannot be
// reached or answers 5xx, 408 or 429 the head of the queue is tried again
// after pauses that grow to a longest one; any other answer marks it
// undeliverable (logged, listed by the history) and the next one goes.
// Lanes only ever add to the queue: a slow receiver never holds them.
// Of several tool processes sharing the file, the one holding the lock file
// beside it sends; the others leave the queue to it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/history/sqlite_history.h"

namespace pelmo::history {

struct WebhookConfig {
    std::string strUrl;           // https://..., or http:// on a loopback address
    std::string strSecret;        // the HMAC key, from WebhookSecretFile
    std::string strCaFile;        // the installation's CA (https)
    std::string strLockFile;      // beside the history file
    int nFirstPauseMs = 1000;     // after the first failed try
    int nLongestPauseMs = 60000;  // the pauses double up to this
    // While nothing is queued here: how often the queue is read for what
    // another tool process on the same file queued.
    int nIdlePollMs = 10000;
    // At stop, what is still queued is sent for this long while the receiver
    // answers; the rest waits for the next run.
    int nDrainMs = 5000;
    long nTimeoutSec = 20;  // one POST, connection included
};

// Why `url` cannot be a WebhookUrl; empty when it can: an https URL, or
// http on a loopback address (127.0.0.0/8, ::1, localhost), with no user
// name or password in it.
std::string WebhookUrlProblem(const std::string& url);

// Reads the secret of WebhookSecretFile: a regular file that grants access
// as the other secrets do (SecretAccessProblem: its owner, and on a shared
// bench the pelmo group, may read it), not empty. Trailing line ends and
// blanks are not part of it. False with the user's text in *problem.
bool ReadWebhookSecret(const std::string& path, std::string* secret, std::string* problem);

// "sha256=<64 hex digits>" of HMAC-SHA256(`secret`, `body`).
std::string WebhookSignature(const std::string& body, const std::string& secret);

class WebhookSender {
  public:
    // Nothing runs before Start. `queue` must outlive this object.
    WebhookSender(SqliteHistory& queue, WebhookConfig config);
    // Sends for at most nDrainMs more while the receiver answers, then stops.
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    void Start();
    // Something was queued: the sender looks at once.
    void Wake();

  private:
    enum class Answer { kDelivered, kTryAgain, kRefused };
    Answer Post(const SqliteHistory::Delivery& delivery, std::string* answer);
    bool HoldLock();
    void Run();

    SqliteHistory& m_queue;
    const WebhookConfig m_config;
    int m_lockFd = -1;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bWake = false;
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace pelmo::history
