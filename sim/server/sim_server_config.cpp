#include "sim/server/sim_server_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmo::sim {

namespace {

using nlohmann::json;

// Joins a relative path to dir and returns absolute ones as they are: dir "/etc/sim" with
// "keys/a.pem" gives "/etc/sim/keys/a.pem". An empty path stays empty, so a setting that was left
// out does not turn into the folder itself.
std::string Resolve(const std::string& dir, const std::string& path) {
    if (path.empty() || path.front() == '/' || dir.empty()) return path;
    return (std::filesystem::path(dir) / path).string();
}

// An absent key is an error only when required; otherwise the result is true and *out keeps the
// value it had, which is how defaults survive. A key that is present with another type, null
// included, is refused even when optional. `where` names the section in the message, such as
// "accounts[2]".
bool GetString(const json& object, const char* key, bool required, std::string* out,
               std::string* error, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) *error = where + ": \"" + key + "\" is missing";
        return !required;
    }
    if (!it->is_string()) {
        *error = where + ": \"" + key + "\" must be a string";
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

template <typename T>
bool GetNumber(const json& object, const char* key, T low, T high, T* out, std::string* error,
               const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_number_integer()) {
        *error = where + ": \"" + key + "\" must be an integer";
        return false;
    }
    const int64_t value = it->get<int64_t>();
    // Read as signed, a number above INT64_MAX would wrap to a negative one.
    const bool wrapped = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX;
    // The bounds are compared as int64_t so that a T of uint32_t stays signed here: -1 is below
    // low 0 and refused, where a cast to T first would make it 4294967295.
    if (wrapped || value < static_cast<int64_t>(low) || value > static_cast<int64_t>(high)) {
        *error = where + ": \"" + key + "\" is out of range";
        return false;
    }
    *out = static_cast<T>(value);
    return true;
}

// The hash is always required. GetString has already set *error when the key is missing or no
// string, so only the failed decoding needs a message here.
bool GetHash(const json& object, const char* key, PasswordHash* out, std::string* error,
             const std::string& where) {
    std::string encoded;
    if (!GetString(object, key, true, &encoded, error, where)) return false;
    if (!ParsePasswordHash(encoded, out)) {
        *error = where + ": \"" + key + "\" is not a pbkdf2-sha256 hash";
        return false;
    }
    return true;
}

// Requires a slash at both ends, so "/fw/" passes and "/fw" does not; "/" alone passes because one
// character is both first and last. Dot segments are refused anywhere in the prefix, "/a/../b/"
// for one.
bool IsFolderUrl(const std::string& url) {
    return url.size() >= 1 && url.front() == '/' && url.back() == '/' &&
           url.find("/../") == std::string::npos && url.find("/./") == std::string::npos;
}

// Reads one item of a list ("login.users[2]") into `out`.
template <typename T>
using ItemReader = bool (*)(const json& item, const std::string& where,
                            const std::string& configDir, T* out, std::string* error);

// A list of objects: `name` for the error of a value that is no array,
// `where` to name its items ("accounts" gives "accounts[0]").
template <typename T>
bool ReadList(const json& list, const std::string& name, const std::string& where,
              const std::string& configDir, ItemReader<T> read, std::vector<T>* out,
              std::string* error) {
    if (!list.is_array()) {
        *error = name + " must be an array";
        return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const json& item = list[i];
        const std::string at = where + "[" + std::to_string(i) + "]";
        if (!item.is_object()) {
            *error = at + " must be an object";
            return false;
        }
        T value;
        if (!read(item, at, configDir, &value, error)) return false;
        out->push_back(std::move(value));
    }
    return true;
}

bool ReadUser(const json& u, const std::string& where, const std::string&, LoginUser* user,
              std::string* error) {
    return GetString(u, "name", true, &user->strName, error, where) &&
           GetHash(u, "password_hash", &user->password, error, where) &&
           GetString(u, "account", true, &user->strAccount, error, where) &&
           GetString(u, "account_password", true, &user->strAccountPassword, error, where);
}

bool ReadAccount(const json& a, const std::string& where, const std::string&, Account* account,
                 std::string* error) {
    if (!GetString(a, "name", true, &account->strName, error, where) ||
        !GetHash(a, "password_hash", &account->password, error, where))
        return false;
    if (account->strName.find(':') != std::string::npos) {
        *error = where + ": a Basic account name cannot hold \":\"";
        return false;
    }
    return true;
}

bool ReadFolder(const json& f, const std::string& where, const std::string& configDir,
                Folder* folder, std::string* error) {
    if (!GetString(f, "url", true, &folder->strUrl, error, where) ||
        !GetString(f, "dir", true, &folder->strDir, error, where))
        return false;
    if (!IsFolderUrl(folder->strUrl)) {
        *error = where + ": \"url\" must start and end with \"/\"";
        return false;
    }
    if (auto auth = f.find("auth"); auth != f.end()) {
        if (!auth->is_boolean()) {
            *error = where + ": \"auth\" must be true or false";
            return false;
        }
        folder->bAuth = auth->get<bool>();
    }
    folder->strDir = Resolve(configDir, folder->strDir);
    return true;
}

bool ReadFault(const json& f, const std::string& where, const std::string&, Fault* fault,
               std::string* error) {
    constexpr int64_t kBig = int64_t{1} << 40;
    return GetString(f, "path", false, &fault->strPath, error, where) &&
           GetNumber<uint32_t>(f, "delay_ms", 0, kMaxFaultMs, &fault->nDelayMs, error, where) &&
           GetNumber<int64_t>(f, "stall_after_bytes", 0, kBig, &fault->nStallAfterBytes, error,
                              where) &&
           GetNumber<uint32_t>(f, "stall_ms", 0, kMaxFaultMs, &fault->nStallMs, error, where) &&
           GetNumber<int64_t>(f, "content_length_delta", -kBig, kBig, &fault->nContentLengthDelta,
                              error, where) &&
           GetNumber<int64_t>(f, "drop_after_bytes", 0, kBig, &fault->nDropAfterBytes, error,
                              where);
}

// An object-valued section of the root: `name` for its errors.
bool IsObject(const json& value, const char* name, std::string* error) {
    if (value.is_object()) return true;
    *error = std::string("\"") + name + "\" must be an object";
    return false;
}

bool ReadListen(const json& listen, const std::string& configDir, SimServerConfig* config,
                std::string* error) {
    if (!IsObject(listen, "listen", error) ||
        !GetString(listen, "host", false, &config->strHost, error, "listen") ||
        !GetNumber(listen, "port", 0, 65535, &config->nPort, error, "listen") ||
        !GetString(listen, "port_file", false, &config->strPortFile, error, "listen"))
        return false;
    config->strPortFile = Resolve(configDir, config->strPortFile);
    if (!IsLoopbackHost(config->strHost)) {
        *error = "listen: host must be a loopback address (127.0.0.1, ::1 or localhost)";
        return false;
    }
    return true;
}

constexpr const char* kTlsRequired = "\"tls\" with \"cert\" and \"key\" is required";

bool ReadTls(const json& tls, const std::string& configDir, SimServerConfig* config,
             std::string* error) {
    if (!tls.is_object()) {
        *error = kTlsRequired;
        return false;
    }
    if (!GetString(tls, "cert", true, &config->strCertFile, error, "tls") ||
        !GetString(tls, "key", true, &config->strKeyFile, error, "tls"))
        return false;
    config->strCertFile = Resolve(configDir, config->strCertFile);
    config->strKeyFile = Resolve(configDir, config->strKeyFile);
    return true;
}

bool ReadLogRequests(const json& log, const std::string&, SimServerConfig* config,
                     std::string* error) {
    if (!log.is_boolean()) {
        *error = "\"log_requests\" must be true or false";
        return false;
    }
    config->bLogRequests = log.get<bool>();
    return true;
}

bool ReadLogin(const json& login, const std::string& configDir, SimServerConfig* config,
               std::string* error) {
    if (!IsObject(login, "login", error) ||
        !GetString(login, "path", false, &config->strLoginPath, error, "login"))
        return false;
    if (config->strLoginPath.empty() || config->strLoginPath.front() != '/') {
        *error = "login: \"path\" must start with \"/\"";
        return false;
    }
    auto users = login.find("users");
    return users == login.end() || ReadList<LoginUser>(*users, "login: \"users\"", "login.users",
                                                       configDir, ReadUser, &config->users, error);
}

bool ReadAccounts(const json& accounts, const std::string& configDir, SimServerConfig* config,
                  std::string* error) {
    return ReadList<Account>(accounts, "\"accounts\"", "accounts", configDir, ReadAccount,
                             &config->accounts, error);
}

bool ReadFolders(const json& folders, const std::string& configDir, SimServerConfig* config,
                 std::string* error) {
    return ReadList<Folder>(folders, "\"folders\"", "folders", configDir, ReadFolder,
                            &config->folders, error);
}

bool ReadFaults(const json& faults, const std::string& configDir, SimServerConfig* config,
                std::string* error) {
    return ReadList<Fault>(faults, "\"faults\"", "faults", configDir, ReadFault, &config->faults,
                           error);
}

bool ReadFota(const json& fota, const std::string&, SimServerConfig* config, std::string* error) {
    if (!IsObject(fota, "fota", error)) return false;
    config->bHasFota = true;
    config->fota = fota;
    return true;
}

// The sections of the file, read in this order; `missing`, when set, is
// the error of a file without the section.
struct Section {
    const char* key;
    bool (*read)(const json& value, const std::string& configDir, SimServerConfig* config,
                 std::string* error);
    const char* missing;
};

constexpr Section kSections[] = {
    {"listen", ReadListen, nullptr},
    {"tls", ReadTls, kTlsRequired},
    {"log_requests", ReadLogRequests, nullptr},
    {"login", ReadLogin, nullptr},
    {"accounts", ReadAccounts, nullptr},
    {"folders", ReadFolders, nullptr},
    {"faults", ReadFaults, nullptr},
    {"fota", ReadFota, nullptr},
};

bool ParseRoot(const json& root, const std::string& configDir, SimServerConfig* config,
               std::string* error) {
    if (!root.is_object()) {
        *error = "the configuration must be a JSON object";
        return false;
    }
    config->strConfigDir = configDir;
    for (const Section& section : kSections) {
        auto value = root.find(section.key);
        if (value != root.end()) {
            if (!section.read(*value, configDir, config, error)) return false;
        } else if (section.missing != nullptr) {
            *error = section.missing;
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// *out changes only on success; after a failure it holds what it held before. A null error is
// allowed, and exceptions from the JSON or path code come back as false with a message.
bool ParseSimServerConfig(const std::string& text, const std::string& configDir,
                          SimServerConfig* out, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    try {
        // With exceptions switched off, bad syntax yields a discarded value instead of a throw,
        // which the next check turns into the error.
        json root = json::parse(text, nullptr, false);
        if (root.is_discarded()) {
            *error = "the configuration is not valid JSON";
            return false;
        }
        SimServerConfig config;
        if (!ParseRoot(root, configDir, &config, error)) return false;
        *out = std::move(config);
        return true;
    } catch (const std::exception& e) {
        *error = std::string("the configuration could not be read: ") + e.what();
        return false;
    }
}

// Accepts regular files only and follows symbolic links, since stat looks at the target. A null
// error is allowed; the text then goes through ParseSimServerConfig, so *out is untouched on
// failure here too.
bool LoadSimServerConfig(const std::string& path, SimServerConfig* out, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot read " + path;
        return false;
    }
    // Any permission bit of group or others is enough to refuse: 0640 leaves 040 after the mask,
    // 0600 and 0400 leave 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = path +
                 " holds account passwords and must not be readable by group or others "
                 "(chmod 600)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        *error = "cannot read " + path;
        return false;
    }
    // A bare file name has no parent path; "." stands in for it, so strConfigDir is never empty
    // for a loaded file.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return ParseSimServerConfig(text.str(), dir.empty() ? "." : dir, out, error);
}

const Fault* FindFault(const SimServerConfig& config, const std::string& path) {
    for (const Fault& fault : config.faults) {
        const std::string& p = fault.strPath;
        if (p.empty() || p == path) return &fault;
        if (p.back() == '*' && path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0)
            return &fault;
    }
    return nullptr;
}

}  // namespace pelmo::sim
