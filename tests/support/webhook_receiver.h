// A webhook receiver on 127.0.0.1 for one test: it checks each document's
// signature as a factory system would (HMAC-SHA256 of the raw body with the
// shared secret, compared in constant time), answers with the statuses the
// test queued (204 once they are used up) and keeps what it received.
#pragma once

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo::test {

class WebhookReceiver {
  public:
    struct Received {
        std::string attempt;  // X-Pelmo-Attempt
        std::string body;
        bool signatureOk = false;
        int answered = 0;  // the status it was answered with
    };

    explicit WebhookReceiver(std::string secret) : m_secret(std::move(secret)) {}
    // Over TLS with this certificate and key.
    WebhookReceiver(std::string secret, std::string cert, std::string key)
        : m_secret(std::move(secret)), m_cert(std::move(cert)), m_key(std::move(key)) {}
    ~WebhookReceiver() { Stop(); }

    // Listens on `port` (0: any free one); the port, or 0 when it cannot.
    int Start(int port = 0) {
        Stop();
        if (m_cert.empty()) {
            m_server = std::make_unique<httplib::Server>();
        } else {
            m_server = std::make_unique<httplib::SSLServer>(m_cert.c_str(), m_key.c_str());
        }
        m_server->Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
            Received r;
            r.attempt = req.get_header_value("X-Pelmo-Attempt");
            r.body = req.body;
            r.signatureOk = SignatureOk(req.body, req.get_header_value("X-Pelmo-Signature"));
            std::lock_guard<std::mutex> lock(m_mutex);
            r.answered = r.signatureOk ? 204 : 401;
            if (r.signatureOk && !m_answers.empty()) {
                r.answered = m_answers.front();
                m_answers.pop_front();
            }
            res.status = r.answered;
            if (r.answered >= 400) res.set_content("refused by the test", "text/plain");
            m_received.push_back(std::move(r));
            m_changed.notify_all();
        });
        const int bound = port == 0 ? m_server->bind_to_any_port("127.0.0.1")
                                    : (m_server->bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound <= 0) return 0;
        m_port = bound;
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        for (int i = 0; i < 5000 && !m_server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_server->is_running() ? m_port : 0;
    }

    // The receiver goes away: connections are refused until Start again.
    void Stop() {
        if (m_server) m_server->stop();
        if (m_thread.joinable()) m_thread.join();
        m_server.reset();
    }

    std::string Url() const {
        return (m_cert.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
               std::to_string(m_port) + "/hook";
    }

    // The next answers, in order.
    void Answer(std::vector<int> statuses) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.insert(m_answers.end(), statuses.begin(), statuses.end());
    }

    std::vector<Received> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    // True once `count` documents were answered 2xx; false after a guard
    // that only catches hangs.
    bool WaitForDelivered(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120), [&] {
            size_t n = 0;
            for (const Received& r : m_received) n += r.answered / 100 == 2 ? 1 : 0;
            return n >= count;
        });
    }

  private:
    bool SignatureOk(const std::string& body, const std::string& header) const {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), m_secret.data(), static_cast<int>(m_secret.size()),
             reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
        std::string expected = "sha256=";
        char hex[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", mac[i]);
            expected += hex;
        }
        return header.size() == expected.size() &&
               CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
    }

    const std::string m_secret;
    const std::string m_cert;
    const std::string m_key;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<int> m_answers;
    std::vector<Received> m_received;
};

}  // namespace pelmo::test
