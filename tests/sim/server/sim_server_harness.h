// Runs pelmo-sim-server in-process on a free loopback port for one test,
// with the PKI of scripts/make-sim-pki.sh made once per test binary.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sim/server/password_hash.h"
#include "sim/server/sim_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_folder.h"

// Gives server tests a running HTTPS server and the files it works from. SimPki runs the PKI
// script on first use and keeps its output for the rest of the process, and SimServerHarness
// builds a server config from those certificates and a temporary folder. Start() hands that config
// to a new SimServer, so changes to it belong before that call, and Url() belongs after it,
// because the port is 0 until a server exists. WriteFile and ReadFile are the plain file helpers
// the tests share.
extern char** environ;

namespace pelmo::test {

inline void WriteFile(const std::string& path, const std::string& content) {
    // An ofstream does not create folders, so the parent is made first; this lets ServeFile take a
    // nested name.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The keys and certificates of this test binary's run.
class SimPki {
  public:
    static const SimPki& Get() {
        // A function-local static is built on the first call, even with several threads calling,
        // so the script runs once.
        static SimPki pki;
        return pki;
    }
    bool Ok() const { return m_ok; }
    // A file the script made: "ca.crt", "server.key", "installer-signing.pub", ...
    std::string Pki(const std::string& name) const { return m_dir.File("pki/" + name); }

  private:
    SimPki() {
        const std::string script = std::string(PELMO_SOURCE_DIR) + "/scripts/make-sim-pki.sh";
        const std::string out = m_dir.File("pki");
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(out.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is discarded; the script's error output still reaches the test log.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // Starts non-zero so that a failed spawn, which skips waitpid, leaves m_ok false. A wait
        // status of 0 means a normal exit with code 0.
        int status = -1;
        if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        m_ok = status == 0;
    }

    TempFolder m_dir;
    bool m_ok = false;
};

inline std::string TestHash(const std::string& password) {
    std::string encoded;
    sim::MakePasswordHash(password, 1000, &encoded);
    return encoded;
}

constexpr const char* kAccount = "upg-account";
// Basic credentials are split at the first colon, so the colon in this password must survive as
// part of it.
constexpr const char* kAccountPassword = "upg pass:word";
constexpr const char* kTechUser = "tech";
constexpr const char* kTechPassword = "t3ch\"pa\\ss";

// A server with one technician, one upgrade-server account and the folder
// "/files/" (Basic) served from <dir>/files. Tests add folders and faults
// to config() before Start().
class SimServerHarness {
  public:
    SimServerHarness() {
        m_config.strCertFile = SimPki::Get().Pki("server.crt");
        m_config.strKeyFile = SimPki::Get().Pki("server.key");
        sim::LoginUser user;
        user.strName = kTechUser;
        sim::ParsePasswordHash(TestHash(kTechPassword), &user.password);
        // The user entry carries the account's password in plain text, while the account entry
        // below holds its parsed hash. Both come from the same constants and must agree.
        user.strAccount = kAccount;
        user.strAccountPassword = kAccountPassword;
        m_config.users.push_back(user);
        sim::Account account;
        account.strName = kAccount;
        sim::ParsePasswordHash(TestHash(kAccountPassword), &account.password);
        m_config.accounts.push_back(account);
        m_config.folders.push_back({"/files/", m_dir.File("files"), true});
        m_config.strConfigDir = m_dir.Path();
    }

    sim::SimServerConfig& config() { return m_config; }
    const TempFolder& dir() const { return m_dir; }
    void UseExpiredCertificate() { m_config.strCertFile = SimPki::Get().Pki("server-expired.crt"); }
    void AddFault(sim::Fault fault) { m_config.faults.push_back(std::move(fault)); }
    void ServeFile(const std::string& rel, const std::string& content) {
        WriteFile(m_dir.File("files/" + rel), content);
    }

    ::testing::AssertionResult Start() {
        if (!SimPki::Get().Ok()) return ::testing::AssertionFailure() << "no sim PKI";
        m_server = std::make_unique<sim::SimServer>(m_config);
        std::string error;
        if (!m_server->Start(&error)) return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }
    int Port() const { return m_server != nullptr ? m_server->Port() : 0; }
    // The host can be changed to "localhost" to check the certificate against another name for the
    // same server.
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(Port()) + path;
    }
    void Stop() {
        if (m_server != nullptr) m_server->Stop();
    }

  private:
    // Members are destroyed in reverse order, so the server goes first, while its folder and
    // config still exist.
    TempFolder m_dir;
    sim::SimServerConfig m_config;
    std::unique_ptr<sim::SimServer> m_server;
};

}  // namespace pelmo::test
