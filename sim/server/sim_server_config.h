// The one configuration file of pelmo-sim-server (JSON, see
// docs/sim-server.md): where it listens, its certificate, the login
// service's users, the upgrade-server accounts, the served folders, the
// faults to inject and the FOTA service's own section.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/server/password_hash.h"

namespace pelmo::sim {

struct LoginUser {
    std::string strName;
    PasswordHash password;
    std::string strAccount;          // upgrade-server account handed out on success
    std::string strAccountPassword;  // and its password
};

struct Account {
    std::string strName;
    PasswordHash password;
};

struct Folder {
    std::string strUrl;  // URL prefix, starts and ends with "/"
    std::string strDir;  // local folder served under it
    bool bAuth = true;   // HTTP Basic against the accounts
};

// Faults of the answers to matching paths. Sleeps are capped at kMaxFaultMs
// and end early when the server stops.
struct Fault {
    std::string strPath;              // exact path, "prefix*", or empty for every path
    uint32_t nDelayMs = 0;            // wait before answering
    int64_t nStallAfterBytes = -1;    // stop sending after this many body bytes ...
    uint32_t nStallMs = 0;            // ... for this long, then go on
    int64_t nContentLengthDelta = 0;  // declared length = real length + delta
    int64_t nDropAfterBytes = -1;     // close the connection after this many body bytes
};

constexpr uint32_t kMaxFaultMs = 120000;

struct SimServerConfig {
    std::string strHost = "127.0.0.1";
    int nPort = 0;  // 0 picks a free port
    std::string strPortFile;
    std::string strCertFile;
    std::string strKeyFile;
    bool bLogRequests = false;
    std::string strLoginPath = "/login";
    std::vector<LoginUser> users;
    std::vector<Account> accounts;
    std::vector<Folder> folders;
    std::vector<Fault> faults;
    bool bHasFota = false;
    nlohmann::json fota;
    std::string strConfigDir;  // relative paths were taken from here
};

// True for the loopback names the server may listen on.
bool IsLoopbackHost(const std::string& host);

// Parses the JSON text; relative paths are resolved against configDir.
bool ParseSimServerConfig(const std::string& text, const std::string& configDir,
                          SimServerConfig* out, std::string* error);

// Reads the file. Because it holds the account passwords the login service
// hands out, a file that group or others may read is refused.
bool LoadSimServerConfig(const std::string& path, SimServerConfig* out, std::string* error);

// The first fault whose path matches, or null.
const Fault* FindFault(const SimServerConfig& config, const std::string& path);

}  // namespace pelmo::sim
