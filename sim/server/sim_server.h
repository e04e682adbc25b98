// pelmo-sim-server in-process: one TLS server on loopback with the login
// service, the served folders (upgrade server and self-update folder) and,
// when configured, the FOTA service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/server/sim_server_config.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace pelmo::sim {

class SimServer {
  public:
    explicit SimServer(SimServerConfig config);
    ~SimServer();  // stops the server
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Loads the certificate, binds (port 0 picks a free one), writes the
    // port file and serves on a thread of its own. False with a reason.
    bool Start(std::string* error);
    // The bound port; 0 before Start.
    int Port() const { return m_port.load(); }
    // Ends every fault sleep, stops listening and joins the thread. Safe to
    // call more than once.
    void Stop();

  private:
    void HandleLogin(const httplib::Request& req, httplib::Response& res);
    void HandleFile(const httplib::Request& req, httplib::Response& res);
    bool Authorized(const httplib::Request& req) const;
    // Waits ms (capped) unless the server stops first; false when stopping.
    bool Pause(uint32_t ms);

    SimServerConfig m_config;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::atomic<int> m_port{0};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopping = false;
};

}  // namespace pelmo::sim
