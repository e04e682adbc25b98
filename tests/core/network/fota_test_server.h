// The FOTA routes on an HTTPS server of their own, on 127.0.0.1 and a free
// port, for one test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "sim/server/fota_service.h"

namespace pelmo::test {

class FotaTestServer {
  public:
    FotaTestServer(const std::string& certPath, const std::string& keyPath)
        : m_server(certPath.c_str(), keyPath.c_str()) {}
    ~FotaTestServer() { Stop(); }

    // Loads the "fota" object and starts listening; false with *error.
    bool Start(const nlohmann::json& fotaConfig, const std::string& configDir, std::string* error) {
        auto config = std::make_shared<sim::FotaServiceConfig>();
        if (!sim::LoadFotaServiceConfig(fotaConfig, configDir, config.get(), error)) return false;
        // A delayed answer ends when the test stops the server.
        config->pause = [this](int ms) {
            std::unique_lock<std::mutex> lock(m_stopMutex);
            m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopping; });
        };
        sim::RegisterFotaRoutes(m_server, config);
        m_server.set_tcp_nodelay(true);  // as pelmo-sim-server does
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) {
            *error = "cannot bind";
            return false;
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_server.is_running();
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_bStopping = true;
        }
        m_stopCv.notify_all();
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/fota"; }

  private:
    httplib::SSLServer m_server;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_bStopping = false;
    std::thread m_thread;
    int m_port = 0;
};

}  // namespace pelmo::test
