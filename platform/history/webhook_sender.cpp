/*
 * Checks a webhook's URL and secret, then signs queued attempt documents and posts them from one
 * background thread. Start launches the thread, whose loop in Run takes the oldest delivery from
 * the history, hands it to Post and writes the outcome back with MarkDelivery before it takes the
 * next. Callers reach the thread through two flags, wake and stop, which share a mutex and a
 * condition variable; the mutex is released while the queue is read and sent. Sending also needs
 * the lock file, which HoldLock takes without waiting. The destructor sets the stop flag, joins
 * the thread and then closes the lock file.
 */
#include "platform/history/webhook_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/platform_api/platform.h"
#include "core/settings/private_file.h"
#include "platform/inet/curl_transfer.h"

namespace pelmo::history {

namespace {

constexpr size_t kMaxSecretBytes = 4096;
constexpr size_t kMaxAnswerText = 200;
constexpr long kConnectTimeoutMs = 5000;

// The line is dropped when the platform has no eboot library to log through.
void LogLine(const std::string& line) {
    if (EbootLibrary* eboot = ThePlatform().eboot) eboot->EbootLogLine(line.c_str());
}

std::string UrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    std::string value;
    // A part the URL lacks leaves text null, so the result is an empty string and curl_free gets a
    // null pointer, which it accepts.
    if (curl_url_get(url, part, &text, 0) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
}

bool IsLoopbackHost(std::string host) {
    // libcurl returns an IPv6 host with its brackets, which inet_pton does not accept: "[::1]"
    // becomes "::1" here.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The first line of what the receiver said, printable and short.
std::string AnswerText(long status, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    // Without a line end find_first_of gives npos and the whole body is the line. Status 400 with
    // "Bad key\r\nsee log" becomes "HTTP 400: Bad key"; a body that starts with a line end leaves
    // "HTTP 400" alone.
    std::string line = body.substr(0, body.find_first_of("\r\n"));
    if (line.size() > kMaxAnswerText) line.resize(kMaxAnswerText);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f) c = ' ';
    }
    return line.empty() ? text : text + ": " + line;
}

// libcurl's write callback. It keeps the start of the answer and drops the rest, so a huge answer
// costs little memory: chunks of 150 and 300 bytes leave 150 + 200 = 350, and later ones add
// nothing. AnswerText makes the final cut.
size_t KeepAnswer(char* data, size_t size, size_t count, void* out) {
    std::string* body = static_cast<std::string*>(out);
    const size_t n = size * count;
    if (body->size() < kMaxAnswerText) body->append(data, std::min(n, kMaxAnswerText));
    // The full count is returned even for dropped bytes; a smaller one would make libcurl abort
    // the transfer with a write error.
    return n;
}

}  // namespace

std::string WebhookUrlProblem(const std::string& url) {
    const std::string what = "WebhookUrl " + url;
    if (!inet::IsPlainUrl(url)) {
        return what + " is not a URL without user name and password";
    }
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return what + " cannot be read";
    // A URL that libcurl cannot parse leaves the scheme empty, so it ends at the last message
    // below.
    curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    std::string scheme = UrlPart(parsed, CURLUPART_SCHEME);
    const std::string host = UrlPart(parsed, CURLUPART_HOST);
    curl_url_cleanup(parsed);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "https") return std::string();
    if (scheme == "http") {
        if (IsLoopbackHost(host)) return std::string();
        return what +
               " sends attempts unencrypted to another host: use https (http only "
               "to a receiver on this PC: 127.0.0.1, ::1, localhost)";
    }
    return what + " must be an https URL (or http to a receiver on this PC)";
}

bool ReadWebhookSecret(const std::string& path, std::string* secret, std::string* problem) {
    // Cleared first, so a false return leaves no earlier secret behind.
    secret->clear();
    const std::string what = "the webhook secret " + path + " (WebhookSecretFile)";
    if (path.empty()) {
        *problem = "WebhookUrl is set but WebhookSecretFile is not: the documents must be signed";
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *problem = what + " cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The checks look at the open descriptor, not the path, so they hold for the very file that is
    // read even if the path is replaced meanwhile. Exactly 4096 bytes still passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxSecretBytes)) {
        ::close(fd);
        *problem = what + " is not a small regular file";
        return false;
    }
    if (const std::string access = SecretAccessProblem(st.st_mode, st.st_gid, BenchGroup());
        !access.empty()) {
        ::close(fd);
        *problem = what + " is refused: " + access + "; " + kSecretAccessFix;
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // One read may return less than asked for, so the loop goes on until the size from fstat is
    // reached or the file ends early.
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // An editor's final line end would otherwise become part of the key and change each signature:
    // "key\r\n" gives "key". Leading blanks stay in the key.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t')) {
        text.pop_back();
    }
    if (text.empty()) {
        *problem = what + " is empty";
        return false;
    }
    *secret = std::move(text);
    return true;
}

// Body and secret have the same type, so swapped arguments compile and yield a wrong signature.
std::string WebhookSignature(const std::string& body, const std::string& secret) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
             &length) == nullptr) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, then low: byte 0xa7 gives "a7". The 32 bytes of SHA-256 give the 64
        // digits.
        text += kHex[mac[i] >> 4];
        text += kHex[mac[i] & 0xf];
    }
    return text;
}

WebhookSender::WebhookSender(SqliteHistory& queue, WebhookConfig config)
    : m_queue(queue), m_config(std::move(config)) {}

WebhookSender::~WebhookSender() {
    {
        // Set under the mutex so that Run cannot miss it between testing the flags and going to
        // sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    // Joined before the descriptor is closed, because the thread uses m_lockFd without the mutex.
    if (m_thread.joinable()) m_thread.join();
    if (m_lockFd >= 0) ::close(m_lockFd);
}

void WebhookSender::Start() {
    // A second call starts no second thread and just wakes the first. The wake makes the first
    // pass run at once, so deliveries left from an earlier run do not wait for the idle poll.
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    Wake();
}

void WebhookSender::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag outlasts the notification: a wake that comes during a POST, when nobody waits,
        // makes the next round skip its wait.
        m_bWake = true;
    }
    m_wake.notify_all();
}

// The lock is kept once taken: this process sends until it ends (the
// kernel lets go of it then, kill -9 included).
bool WebhookSender::HoldLock() {
    if (m_lockFd >= 0) return true;
    int fd = OpenPrivateFile(m_config.strLockFile, O_RDWR);
    if (fd < 0) return false;
    // LOCK_NB keeps the thread from blocking while another process holds the lock, where it could
    // not react to a stop. Run tries again after its pause.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

WebhookSender::Answer WebhookSender::Post(const SqliteHistory::Delivery& delivery,
                                          std::string* answer) {
    inet::CurlEasy curl;
    inet::TransferLimits limits;
    limits.strCaFile = m_config.strCaFile;
    limits.nConnectTimeoutMs = kConnectTimeoutMs;
    limits.nStallMs = m_config.nTimeoutSec * 1000;
    limits.nTotalTimeoutSec = m_config.nTimeoutSec;
    if (!curl.Prepare(m_config.strUrl, limits, nullptr, nullptr)) {
        *answer = "the request could not be prepared";
        return Answer::kTryAgain;
    }
    CURL* c = curl.Get();
    curl_slist* headers = nullptr;
    const std::string attempt = "X-Pelmo-Attempt: " + delivery.strAttemptUuid;
    const std::string signature =
        "X-Pelmo-Signature: " + WebhookSignature(delivery.strBody, m_config.strSecret);
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, attempt.c_str());
    headers = curl_slist_append(headers, signature.c_str());
    // An empty value removes the header. libcurl could otherwise announce a larger body with
    // "Expect: 100-continue" and wait for a reply before sending it.
    headers = curl_slist_append(headers, "Expect:");
    std::string body;
    // An error status must not fail the transfer: the status chooses the outcome below, and the
    // body explains it.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this buffer; the delivery has to stay unchanged until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, delivery.strBody.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(delivery.strBody.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &KeepAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        *answer = curl_easy_strerror(rc);
        return Answer::kTryAgain;
    }
    const long status = curl.ResponseCode();
    *answer = AnswerText(status, body);
    // For example 204 is delivered, 503 is tried again, and 404 or an unfollowed 302 is refused.
    if (status >= 200 && status < 300) return Answer::kDelivered;
    if (status >= 500 || status == 408 || status == 429) return Answer::kTryAgain;
    return Answer::kRefused;
}

void WebhookSender::Run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_mutex);
    int pauseMs = 0;  // 0: until something is queued, or the next look
    const auto idle = std::chrono::milliseconds(m_config.nIdlePollMs);
    bool failing = false;
    // The maximum means that no drain has begun; the round that sees the stop replaces it with a
    // real deadline.
    Clock::time_point drainUntil = Clock::time_point::max();
    for (;;) {
        if (!m_bStop && !m_bWake) {
            auto woken = [&] { return m_bStop || m_bWake; };
            // Either wait ends early on a wake or a stop, so the pause after a failure is an upper
            // limit.
            if (pauseMs > 0) {
                m_wake.wait_for(lock, std::chrono::milliseconds(pauseMs), woken);
            } else {
                // Another tool process on this file queues without waking
                // this one: it looks now and then.
                m_wake.wait_for(lock, idle, woken);
            }
        }
        if (m_bStop) {
            // What the receiver does not take now waits in the file.
            if (failing) break;
            if (drainUntil == Clock::time_point::max()) {
                drainUntil = Clock::now() + std::chrono::milliseconds(m_config.nDrainMs);
            }
        }
        // Cleared before the queue is read, not after: a wake for something queued behind the last
        // look sets it again and brings another round.
        m_bWake = false;
        const bool stopping = m_bStop;
        // Released for the whole pass, so that Wake does not hold its caller for the length of a
        // POST.
        lock.unlock();

        bool failed = false;
        bool empty = false;
        std::string why;
        if (!HoldLock()) {
            // Another tool process on this history sends; it may end first.
            failed = true;
            empty = stopping;
        } else {
            for (;;) {
                if (stopping && Clock::now() >= drainUntil) break;
                SqliteHistory::Delivery delivery;
                bool found = false;
                std::string cause;
                if (m_queue.TakeDelivery(&delivery, &found, &cause) != 0) {
                    why = cause;
                    failed = true;
                    break;
                }
                if (!found) {
                    empty = true;
                    break;
                }
                std::string answer;
                const Answer a = Post(delivery, &answer);
                const DeliveryState state = a == Answer::kDelivered ? DeliveryState::kDelivered
                                            : a == Answer::kRefused ? DeliveryState::kUndeliverable
                                                                    : DeliveryState::kWaiting;
                // Marked before the next take, since an unmarked delivery would still be the
                // oldest one waiting. If marking fails after a successful POST, the receiver may
                // get the same attempt again.
                if (m_queue.MarkDelivery(delivery.nId, state, answer, &cause) != 0) {
                    why = cause;
                    failed = true;
                    break;
                }
                if (a == Answer::kRefused) {
                    LogLine("webhook: the document of attempt " + delivery.strAttemptUuid +
                            " is undeliverable: " + m_config.strUrl + " answered " + answer +
                            "; it is not sent again");
                }
                // The pass ends at the head of the queue, which keeps the order; a refused
                // delivery lets the loop go on to the next.
                if (a == Answer::kTryAgain) {
                    why = m_config.strUrl + ": " + answer;
                    failed = true;
                    break;
                }
            }
            // Logged when the receiver goes away and when it is back.
            if (failed && !failing) {
                LogLine("webhook: " + why +
                        "; the documents wait in the history and are sent "
                        "again");
            } else if (!failed && failing) {
                LogLine("webhook: " + m_config.strUrl + " reached again");
            }
        }

        lock.lock();
        if (failed) {
            // With the defaults the pauses run 1000, 2000, 4000 and so on to 32000 ms, then 60000
            // instead of 64000. A pass without failure resets them to 0.
            pauseMs = pauseMs == 0 ? m_config.nFirstPauseMs
                                   : std::min(m_config.nLongestPauseMs, pauseMs * 2);
        } else {
            pauseMs = 0;
        }
        failing = failed;
        // A stop that arrived during this pass is not in the copy, so it gets one more round,
        // which sets the drain deadline or leaves at once if the last pass failed.
        if (stopping && (empty || failed || Clock::now() >= drainUntil)) break;
    }
}

}  // namespace pelmo::history
