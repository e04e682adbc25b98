// A PostgreSQL server of its own for a test: initdb and pg_ctl of the
// Debian packages in a temporary folder, listening on a Unix socket there
// (and, when asked, on a loopback TCP port). PostgreSQL refuses to run as
// root, so under root the server runs as the "postgres" (or "nobody") user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelmo::test {

class TempPostgres {
  public:
    // The folder of initdb and pg_ctl: PATH first, then the newest
    // /usr/lib/postgresql/<version>/bin. Empty when there is none.
    static std::string BinFolder() {
        namespace fs = std::filesystem;
        if (const char* path = std::getenv("PATH")) {
            std::string all = path;
            for (size_t at = 0; at <= all.size();) {
                size_t end = all.find(':', at);
                std::string dir = all.substr(at, end == std::string::npos ? end : end - at);
                if (!dir.empty() && ::access((dir + "/initdb").c_str(), X_OK) == 0 &&
                    ::access((dir + "/pg_ctl").c_str(), X_OK) == 0) {
                    return dir;
                }
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        std::string best;
        int bestVersion = -1;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string bin = e.path().string() + "/bin";
            int version = std::atoi(e.path().filename().c_str());
            if (version > bestVersion && ::access((bin + "/initdb").c_str(), X_OK) == 0 &&
                ::access((bin + "/pg_ctl").c_str(), X_OK) == 0) {
                best = bin;
                bestVersion = version;
            }
        }
        return best;
    }

    // `folder` must exist and be empty; `tcpPort` 0 for the socket only.
    TempPostgres(std::string folder, int tcpPort = 0)
        : m_folder(std::move(folder)),
          m_bin(BinFolder()),
          m_tcp(tcpPort != 0),
          m_port(tcpPort != 0 ? tcpPort : 5432) {
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (pw == nullptr) pw = ::getpwnam("nobody");
            if (pw != nullptr) {
                m_uid = pw->pw_uid;
                m_gid = pw->pw_gid;
            }
        }
    }
    ~TempPostgres() { Stop(); }

    // TLS with a certificate and key (copied to the server's folder, owned
    // by its user) from the next Start on.
    bool UseTls(const std::string& cert, const std::string& key) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::copy_file(cert, m_folder + "/server.crt", fs::copy_options::overwrite_existing, ec);
        fs::copy_file(key, m_folder + "/server.key", fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
        ::chmod((m_folder + "/server.key").c_str(), 0600);
        for (const char* f : {"/server.crt", "/server.key"}) {
            if (m_uid != 0 && ::chown((m_folder + f).c_str(), m_uid, m_gid) != 0) return false;
        }
        m_extra = " -c ssl=on -c ssl_cert_file=" + m_folder + "/server.crt -c ssl_key_file=" +
                  m_folder + "/server.key";
        return true;
    }
    const std::string& Error() const { return m_error; }
    std::string SocketFolder() const { return m_folder + "/run"; }
    static constexpr const char* kUser = "pelmo";
    int Port() const { return m_port; }

    // The URI of the "postgres" database over the socket.
    std::string SocketUri() const {
        return std::string("postgresql://") + kUser + "@/postgres?host=" + SocketFolder() +
               "&port=" + std::to_string(m_port);
    }

    bool Init() {
        namespace fs = std::filesystem;
        fs::create_directories(m_folder + "/data");
        fs::create_directories(SocketFolder());
        for (const char* f : {"", "/data", "/run"}) {
            if (m_uid != 0 && ::chown((m_folder + f).c_str(), m_uid, m_gid) != 0) {
                m_error = "chown failed";
                return false;
            }
        }
        ::chmod((m_folder + "/data").c_str(), 0700);
        return Run({m_bin + "/initdb", "-D", m_folder + "/data", "-U", kUser, "--auth=trust",
                    "-E", "UTF8", "--no-sync"});
    }

    bool Start() {
        const std::string options = "-k " + SocketFolder() + " -p " + std::to_string(m_port) +
                                    " -c fsync=off -c listen_addresses=" +
                                    (m_tcp ? "127.0.0.1" : "''") + m_extra;
        m_running = Run({m_bin + "/pg_ctl", "-D", m_folder + "/data", "-l", m_folder + "/log",
                         "-o", options, "-w", "-t", "60", "start"});
        return m_running;
    }

    bool Stop() {
        if (!m_running) return true;
        m_running = !Run({m_bin + "/pg_ctl", "-D", m_folder + "/data", "-m", "fast", "-w", "stop"});
        return !m_running;
    }

  private:
    // Runs a program (as the server's user) and waits; true for exit 0.
    bool Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (m_uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(m_gid) != 0 ||
                               ::setuid(m_uid) != 0)) {
                ::_exit(126);
            }
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return false;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            m_error = args[0] + " " + args.back() + " failed (" + std::to_string(status) + ")";
            return false;
        }
        return true;
    }

    std::string m_folder;
    std::string m_bin;
    bool m_tcp;
    int m_port;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_running = false;
    std::string m_extra;
    std::string m_error;
};

}  // namespace pelmo::test
