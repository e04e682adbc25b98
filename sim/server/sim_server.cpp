#include "sim/server/sim_server.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "sim/server/request_parsing.h"

#ifdef PELMO_SIM_HAVE_FOTA
#include "sim/server/fota_service.h"
#endif

namespace pelmo::sim {

namespace {

constexpr size_t kChunk = 64 * 1024;

void SetError(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain");
}

// The inner block closes and flushes the stream before the rename, so a process polling for the
// file finds a complete port number.
bool WritePortFile(const std::string& path, int port) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << "\n";
        if (!out.good()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// "Mon, 04 Jan 2027 12:00:00 GMT", the IMF-fixdate of `when`.
std::string HttpDate(std::time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

// Belongs to one answer. The content provider shares ownership of it, so the descriptor stays open
// until the last chunk is sent or the answer is dropped.
struct FileTransfer {
    int fd = -1;
    bool bStalled = false;
    ~FileTransfer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SimServer::SimServer(SimServerConfig config) : m_config(std::move(config)) {}

SimServer::~SimServer() {
    Stop();
}

// Waits up to `ms`, capped at kMaxFaultMs. Returns true when the time has passed and false as soon
// as the server is stopping, in which case the caller must give up its answer.
bool SimServer::Pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(std::min(ms, kMaxFaultMs)),
                              [this] { return m_stopping; });
}

bool SimServer::Authorized(const httplib::Request& req) const {
    std::string name;
    std::string password;
    if (!ParseBasicAuth(req.get_header_value("Authorization"), &name, &password)) return false;
    for (const Account& account : m_config.accounts) {
        // The first account with this name decides; a later one with the same name is not tried.
        if (account.strName == name) return VerifyPassword(password, account.password);
    }
    return false;
}

void SimServer::HandleLogin(const httplib::Request& req, httplib::Response& res) {
    if (const Fault* fault = FindFault(m_config, req.path); fault != nullptr) {
        if (!Pause(fault->nDelayMs)) return SetError(res, 503, "stopping");
        // A login answer is not cut partway: any drop setting of 0 or more gives a 503 instead.
        if (fault->nDropAfterBytes >= 0) return SetError(res, 503, "dropped");
    }
    std::string user;
    std::string password;
    if (!ParseLoginRequest(req.body, &user, &password))
        return SetError(res, 400, "expected {\"user\": ..., \"password\": ...}");
    for (const LoginUser& entry : m_config.users) {
        // Unlike Authorized, a wrong password moves on to the next entry, so the same user name
        // may appear several times with different passwords.
        if (entry.strName == user && VerifyPassword(password, entry.password)) {
            nlohmann::json answer = {{"account", entry.strAccount},
                                     {"password", entry.strAccountPassword}};
            res.status = 200;
            res.set_content(answer.dump(), "application/json");
            return;
        }
    }
    res.status = 401;
    res.set_content("{\"error\":\"wrong user name or password\"}", "application/json");
}

void SimServer::HandleFile(const httplib::Request& req, httplib::Response& res) {
    const Fault* fault = FindFault(m_config, req.path);
    if (fault != nullptr && fault->nDelayMs > 0 && !Pause(fault->nDelayMs))
        return SetError(res, 503, "stopping");

    const Folder* folder = nullptr;
    // The longest matching prefix wins, whatever the configured order: with "/a/" and "/a/b/", the
    // path "/a/b/c" belongs to the second and leaves "c". Its bAuth setting then applies, not that
    // of the outer folder.
    for (const Folder& f : m_config.folders) {
        if (req.path.compare(0, f.strUrl.size(), f.strUrl) == 0 &&
            (folder == nullptr || f.strUrl.size() > folder->strUrl.size()))
            folder = &f;
    }
    if (folder == nullptr) return SetError(res, 404, "not found");
    if (folder->bAuth && !Authorized(req)) {
        res.set_header("WWW-Authenticate", "Basic realm=\"pelmo-sim\"");
        return SetError(res, 401, "unauthorized");
    }
    const std::string rel = req.path.substr(folder->strUrl.size());
    // The rest must begin with a name. If strUrl has no final "/", the slash stays in front, makes
    // an empty segment and gives 404.
    if (!IsSafeRelativePath(rel)) return SetError(res, 404, "not found");
    const std::string path = folder->strDir + "/" + rel;

    auto transfer = std::make_shared<FileTransfer>();
    transfer->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Folders and devices also get 404. On each early return the transfer's destructor closes the
    // descriptor.
    if (transfer->fd < 0 || ::fstat(transfer->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return SetError(res, 404, "not found");

    const int64_t size = st.st_size;
    const int64_t delta = fault != nullptr ? fault->nContentLengthDelta : 0;
    // For a 1000-byte file, a delta of -200 announces 800 and only those are sent, while +500
    // announces 1500 and the read at 1000 finds nothing. Larger negative deltas stop at 0.
    const auto declared = static_cast<size_t>(std::max<int64_t>(0, size + delta));
    const int64_t stallAfter = fault != nullptr ? fault->nStallAfterBytes : -1;
    const uint32_t stallMs = fault != nullptr ? fault->nStallMs : 0;
    const int64_t dropAfter = fault != nullptr ? fault->nDropAfterBytes : -1;

    res.status = 200;
    res.set_content_provider(
        declared, "application/octet-stream",
        [this, transfer, stallAfter, stallMs, dropAfter](size_t offset, size_t length,
                                                         httplib::DataSink& sink) {
            size_t want = std::min(length, kChunk);
            const auto at = static_cast<int64_t>(offset);
            if (dropAfter >= 0) {
                if (at >= dropAfter) return false;  // closes the connection
                // Shortens the chunk to end exactly at the drop point. With dropAfter at 100, the
                // first call sends 100 bytes and the second closes. As this is tested first, a
                // drop at or before the stall point means no stall.
                want = std::min<size_t>(want, static_cast<size_t>(dropAfter - at));
            }
            // Chunks are cut at the stall point as well: for 100000 the first sends 65536 bytes
            // and the second 34464, then the third waits. bStalled makes that wait happen once,
            // after which sending goes on.
            if (stallAfter >= 0 && !transfer->bStalled) {
                if (at >= stallAfter) {
                    transfer->bStalled = true;
                    if (!Pause(stallMs)) return false;
                } else {
                    want = std::min<size_t>(want, static_cast<size_t>(stallAfter - at));
                }
            }
            char buffer[kChunk];
            // pread takes its own position, so the descriptor's file offset plays no part. It may
            // return fewer bytes than wanted; the next call continues from there.
            const ssize_t n = ::pread(transfer->fd, buffer, want, static_cast<off_t>(offset));
            // The file ended before the declared length: cut the connection.
            if (n <= 0) return false;
            return sink.write(buffer, static_cast<size_t>(n));
        });
}

bool SimServer::Start(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (m_server != nullptr) {
        *error = "the server is already running";
        return false;
    }
    if (!IsLoopbackHost(m_config.strHost)) {
        *error = "the server listens on loopback only";
        return false;
    }
    auto server = std::make_unique<httplib::SSLServer>(m_config.strCertFile.c_str(),
                                                       m_config.strKeyFile.c_str());
    if (!server->is_valid()) {
        *error = "cannot load the certificate " + m_config.strCertFile + " or its key";
        return false;
    }
    // An answer's body follows its headers in a write of its own; with
    // Nagle's algorithm a small one waits for the client's delayed ACK.
    server->set_tcp_nodelay(true);
    // An origin server with a clock dates every answer (RFC 9110 6.6.1);
    // the tool's clock check compares its own time with it.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Date", HttpDate(std::time(nullptr)));
    });
    if (m_config.bLogRequests) {
        server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
    }
#ifdef PELMO_SIM_HAVE_FOTA
    if (m_config.bHasFota) RegisterFotaRoutes(*server, m_config.fota, m_config.strConfigDir);
#else
    if (m_config.bHasFota) {
        *error = "this build of pelmo-sim-server has no FOTA service";
        return false;
    }
#endif
    server->Post(m_config.strLoginPath, [this](const httplib::Request& req,
                                               httplib::Response& res) { HandleLogin(req, res); });
    server->Get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
        HandleFile(req, res);
    });

    int port = m_config.nPort;
    if (port == 0) {
        port = server->bind_to_any_port(m_config.strHost);
        if (port <= 0) {
            *error = "cannot bind to " + m_config.strHost;
            return false;
        }
    } else if (!server->bind_to_port(m_config.strHost, port)) {
        *error = "cannot bind to " + m_config.strHost + ":" + std::to_string(port);
        return false;
    }
    if (!m_config.strPortFile.empty() && !WritePortFile(m_config.strPortFile, port)) {
        *error = "cannot write " + m_config.strPortFile;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = false;
    }
    m_server = std::move(server);
    m_port.store(port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is ignored until the listen loop runs, so wait for it (bounded).
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!m_server->is_running()) {
        Stop();
        *error = "the server did not start listening";
        return false;
    }
    return true;
}

// May be called repeatedly or before Start: with no server and no thread it only sets the flag,
// which Start clears.
void SimServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    // Wakes the handlers sleeping in Pause; without this the join below would wait for their
    // delays to run out.
    m_stopCv.notify_all();
    if (m_server != nullptr) m_server->stop();
    // The thread uses m_server, so it must have ended before the server is destroyed.
    if (m_thread.joinable()) m_thread.join();
    m_server.reset();
}

}  // namespace pelmo::sim
