/*
 * Turns the simulator's JSON text into a SimServerConfig and looks up the fault for a request
 * path. LoadSimServerConfig checks the file's type and mode, reads it and passes the text with the
 * file's folder to ParseSimServerConfig, which lets ParseRoot fill a fresh config and moves it to
 * the caller once every section has passed. The helpers share one convention: false means *error
 * is set, and parsing stops at that first problem. Absent optional keys leave the struct's
 * defaults standing, and keys the parser does not look for are ignored.
 */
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

// Fills *config section by section and returns at the first error, leaving it half filled. The
// caller must therefore pass a config it can throw away.
bool ParseRoot(const json& root, const std::string& configDir, SimServerConfig* config,
               std::string* error) {
    if (!root.is_object()) {
        *error = "the configuration must be a JSON object";
        return false;
    }
    config->strConfigDir = configDir;
    if (auto listen = root.find("listen"); listen != root.end()) {
        if (!listen->is_object()) {
            *error = "\"listen\" must be an object";
            return false;
        }
        if (!GetString(*listen, "host", false, &config->strHost, error, "listen") ||
            !GetNumber(*listen, "port", 0, 65535, &config->nPort, error, "listen") ||
            !GetString(*listen, "port_file", false, &config->strPortFile, error, "listen"))
            return false;
        // An absent port_file is still empty here and Resolve keeps it so; only a name that was
        // given becomes relative to the configuration's folder.
        config->strPortFile = Resolve(configDir, config->strPortFile);
    }
    if (!IsLoopbackHost(config->strHost)) {
        *error = "listen: host must be a loopback address (127.0.0.1, ::1 or localhost)";
        return false;
    }
    auto tls = root.find("tls");
    if (tls == root.end() || !tls->is_object()) {
        *error = "\"tls\" with \"cert\" and \"key\" is required";
        return false;
    }
    if (!GetString(*tls, "cert", true, &config->strCertFile, error, "tls") ||
        !GetString(*tls, "key", true, &config->strKeyFile, error, "tls"))
        return false;
    config->strCertFile = Resolve(configDir, config->strCertFile);
    config->strKeyFile = Resolve(configDir, config->strKeyFile);
    if (auto log = root.find("log_requests"); log != root.end()) {
        if (!log->is_boolean()) {
            *error = "\"log_requests\" must be true or false";
            return false;
        }
        config->bLogRequests = log->get<bool>();
    }

    if (auto login = root.find("login"); login != root.end()) {
        if (!login->is_object()) {
            *error = "\"login\" must be an object";
            return false;
        }
        if (!GetString(*login, "path", false, &config->strLoginPath, error, "login")) return false;
        // Also covers the default: without "path" the value is still "/login", while an explicit
        // empty string is refused here before front() could read from it.
        if (config->strLoginPath.empty() || config->strLoginPath.front() != '/') {
            *error = "login: \"path\" must start with \"/\"";
            return false;
        }
        if (auto users = login->find("users"); users != login->end()) {
            if (!users->is_array()) {
                *error = "login: \"users\" must be an array";
                return false;
            }
            for (size_t i = 0; i < users->size(); ++i) {
                const json& u = (*users)[i];
                const std::string where = "login.users[" + std::to_string(i) + "]";
                if (!u.is_object()) {
                    *error = where + " must be an object";
                    return false;
                }
                LoginUser user;
                if (!GetString(u, "name", true, &user.strName, error, where) ||
                    !GetHash(u, "password_hash", &user.password, error, where) ||
                    !GetString(u, "account", true, &user.strAccount, error, where) ||
                    !GetString(u, "account_password", true, &user.strAccountPassword, error, where))
                    return false;
                config->users.push_back(std::move(user));
            }
        }
    }

    if (auto accounts = root.find("accounts"); accounts != root.end()) {
        if (!accounts->is_array()) {
            *error = "\"accounts\" must be an array";
            return false;
        }
        for (size_t i = 0; i < accounts->size(); ++i) {
            const json& a = (*accounts)[i];
            const std::string where = "accounts[" + std::to_string(i) + "]";
            if (!a.is_object()) {
                *error = where + " must be an object";
                return false;
            }
            Account account;
            if (!GetString(a, "name", true, &account.strName, error, where) ||
                !GetHash(a, "password_hash", &account.password, error, where))
                return false;
            // HTTP Basic sends "name:password" and splits at the first colon, so an account "a:b"
            // would arrive as name "a" and could never match.
            if (account.strName.find(':') != std::string::npos) {
                *error = where + ": a Basic account name cannot hold \":\"";
                return false;
            }
            config->accounts.push_back(std::move(account));
        }
    }

    if (auto folders = root.find("folders"); folders != root.end()) {
        if (!folders->is_array()) {
            *error = "\"folders\" must be an array";
            return false;
        }
        for (size_t i = 0; i < folders->size(); ++i) {
            const json& f = (*folders)[i];
            const std::string where = "folders[" + std::to_string(i) + "]";
            if (!f.is_object()) {
                *error = where + " must be an object";
                return false;
            }
            Folder folder;
            if (!GetString(f, "url", true, &folder.strUrl, error, where) ||
                !GetString(f, "dir", true, &folder.strDir, error, where))
                return false;
            if (!IsFolderUrl(folder.strUrl)) {
                *error = where + ": \"url\" must start and end with \"/\"";
                return false;
            }
            if (auto auth = f.find("auth"); auth != f.end()) {
                if (!auth->is_boolean()) {
                    *error = where + ": \"auth\" must be true or false";
                    return false;
                }
                folder.bAuth = auth->get<bool>();
            }
            folder.strDir = Resolve(configDir, folder.strDir);
            config->folders.push_back(std::move(folder));
        }
    }

    if (auto faults = root.find("faults"); faults != root.end()) {
        if (!faults->is_array()) {
            *error = "\"faults\" must be an array";
            return false;
        }
        for (size_t i = 0; i < faults->size(); ++i) {
            const json& f = (*faults)[i];
            const std::string where = "faults[" + std::to_string(i) + "]";
            if (!f.is_object()) {
                *error = where + " must be an object";
                return false;
            }
            Fault fault;
            // 2^40 bytes, 1099511627776, bounds the byte counts on both sides. Since the lower
            // limit of the two "after" counts is 0, their default of -1 can only come from leaving
            // the key out.
            constexpr int64_t kBig = int64_t{1} << 40;
            if (!GetString(f, "path", false, &fault.strPath, error, where) ||
                !GetNumber<uint32_t>(f, "delay_ms", 0, kMaxFaultMs, &fault.nDelayMs, error,
                                     where) ||
                !GetNumber<int64_t>(f, "stall_after_bytes", 0, kBig, &fault.nStallAfterBytes, error,
                                    where) ||
                !GetNumber<uint32_t>(f, "stall_ms", 0, kMaxFaultMs, &fault.nStallMs, error,
                                     where) ||
                !GetNumber<int64_t>(f, "content_length_delta", -kBig, kBig,
                                    &fault.nContentLengthDelta, error, where) ||
                !GetNumber<int64_t>(f, "drop_after_bytes", 0, kBig, &fault.nDropAfterBytes, error,
                                    where))
                return false;
            config->faults.push_back(std::move(fault));
        }
    }

    if (auto fota = root.find("fota"); fota != root.end()) {
        if (!fota->is_object()) {
            *error = "\"fota\" must be an object";
            return false;
        }
        // The section is kept as raw JSON and only known to be an object; its contents are not
        // checked here. bHasFota tells an empty section from an absent one.
        config->bHasFota = true;
        config->fota = *fota;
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
