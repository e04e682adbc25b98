#include "cli/doctor_checks.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/settings/private_file.h"

namespace pelmo::cli {

namespace {

Finding Ok(std::string check, std::string detail) {
    return Finding{true, std::move(check), std::move(detail), std::string()};
}

Finding Fail(std::string check, std::string detail, std::string fix) {
    return Finding{false, std::move(check), std::move(detail), std::move(fix)};
}

// A file that cannot be opened gives an empty string, so the callers treat it like one that holds
// no match.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mask drops the file type bits: a regular file's 0100644 prints as 0644.
std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

// Whether this process has `gid` among its groups.
bool InGroupNow(gid_t gid) {
    if (::getegid() == gid) return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) < 0) return false;
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the user is a member of `gid` in the group database, which a
// login started before the user joined does not show yet.
bool MemberOf(gid_t gid) {
    const std::string name = UserName(::geteuid());
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(name.c_str(), ::getegid(), groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(name.c_str(), ::getegid(), groups.data(), &n) < 0) return false;
    }
    groups.resize(static_cast<size_t>(n));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string Owners(const struct stat& st) {
    return UserName(st.st_uid) + ":" + GroupName(st.st_gid) + ", mode " + ModeText(st.st_mode);
}

// Who can let the user at `path` (a file to read, or a folder to pass) and
// how: the user's joining its group where the group has the access, else
// its owner or root handing it to the pelmo group.
std::string WhoCanFix(const std::string& path, const struct stat& st, const std::string& user,
                      bool secret) {
    const bool folder = S_ISDIR(st.st_mode);
    const mode_t groupBit = folder ? S_IXGRP : S_IRGRP;
    const std::string group = GroupName(st.st_gid);
    if ((st.st_mode & groupBit) != 0) {
        if (MemberOf(st.st_gid))
            return "you are in the " + group +
                   " group, but this login started before you joined: log in again";
        return "root can add you to the " + group + " group: sudo adduser " + user + " " + group +
               ", then log in again";
    }
    const char* mode = folder ? "0750" : (secret ? "0640" : "0644");
    std::string fix = "its owner (" + UserName(st.st_uid) +
                      ") or root can give the pelmo group access: sudo chgrp pelmo " + path +
                      " && sudo chmod " + mode + " " + path;
    const gid_t bench = BenchGroup();
    if (bench == static_cast<gid_t>(-1) || !InGroupNow(bench))
        fix += ", and add you to the group (sudo adduser " + user + " pelmo)";
    return fix;
}

// Whether the user can read `path`; when not, whether it is missing or
// there but closed to the user, and who can mend that.
struct Access {
    bool readable = false;
    bool missing = false;
    std::string detail;
    std::string fix;
};

Access ReadAccess(const std::string& path, bool secret) {
    Access a;
    if (::access(path.c_str(), R_OK) == 0) {
        a.readable = true;
        return a;
    }
    const std::string user = UserName(::geteuid());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        a.detail = path + " exists but you (" + user + ") cannot read it (" + Owners(st) + ")";
        a.fix = WhoCanFix(path, st, user, secret);
        return a;
    }
    if (errno == EACCES) {
        // A folder on the way is closed: find the first one.
        for (size_t i = 1; i < path.size(); ++i) {
            if (path[i] != '/') continue;
            const std::string folder = path.substr(0, i);
            struct stat fs {};
            if (::stat(folder.c_str(), &fs) == 0 && ::access(folder.c_str(), X_OK) != 0) {
                a.detail = path + " cannot be reached: the folder " + folder +
                           " is closed to you (" + user + "; " + Owners(fs) + ")";
                a.fix = WhoCanFix(folder, fs, user, false);
                return a;
            }
        }
    }
    a.missing = true;
    a.detail = path + " is missing";
    return a;
}

// The rule files of a folder that mention our vendor, sorted by name.
std::vector<std::string> OurRules(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // ".rules" has 6 characters, so a name needs 7 to have anything before it; testing the
        // size first also keeps size() - 6 from wrapping below zero.
        if (name.size() < 7 || name.compare(name.size() - 6, 6, ".rules") != 0) continue;
        std::string text = Slurp(folder + "/" + name);
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        if (text.find("0e8d") != std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, while CheckUdevRule relies on the first name being the smallest.
    std::sort(names.begin(), names.end());
    return names;
}

// Discards the body. libcurl takes a return other than the size it passed as a failed write and
// ends the transfer.
size_t IgnoreWrite(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The Date header of an answer, for the clock check.
struct Answer {
    int64_t date = 0;
};

// libcurl calls this once per header line, and the bytes have no ending zero, so they are copied
// into a string before strptime reads them. Any line must be answered with its full size, or the
// transfer fails. A date that does not parse leaves `date` at 0, which means none.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    std::string line(data, n);
    if (line.size() > 5 && (line.compare(0, 5, "Date:") == 0 || line.compare(0, 5, "date:") == 0)) {
        std::tm tm{};
        // "Date: Fri, 18 Dec 2026 20:03:17 GMT"
        if (::strptime(line.c_str() + 5, " %a, %d %b %Y %H:%M:%S GMT", &tm) != nullptr) {
            // The header's time is UTC: timegm reads it so, where mktime would apply the local
            // time zone.
            static_cast<Answer*>(user)->date = static_cast<int64_t>(::timegm(&tm));
        }
    }
    return n;
}

// Asks `url` over TLS verified against `caFile`; any HTTP answer counts.
Finding AskServer(const std::string& name, const std::string& url, const std::string& caFile,
                  int64_t* date) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Fail("server " + name, url, "the HTTP library did not start");
    Answer answer;
    // libcurl may write here until the handle is cleaned up; starting empty shows later whether it
    // did.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a CaFile libcurl keeps its default CAs, which agrees with what CheckCaFile reports.
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, IgnoreWrite);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    // CURLOPT_FAILONERROR is not set, so a 404 or 500 still gives CURLE_OK: the check is about
    // reaching the server, not about the page.
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const std::string check = "server " + name;
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
        code == CURLE_SSL_CERTPROBLEM) {
        return Fail(check, url + ": its certificate did not verify (" + error + ")",
                    "check CaFile in pelmo-install.ini: it must hold the CA of this server");
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        return Fail(check, url + " is not an https URL", "give it as https://host[:port]");
    }
    if (code != CURLE_OK) {
        return Fail(
            check,
            url + ": no answer (" + (error[0] != '\0' ? error : curl_easy_strerror(code)) + ")",
            "check the network and the address in pelmo-install.ini");
    }
    // The first server that answers with a date sets the time and later ones leave it; an answer
    // without a date leaves 0 for the next to fill.
    if (*date == 0) *date = answer.date;
    return Ok(check, url + " answers (HTTP " + std::to_string(status) + "), TLS verified");
}

}  // namespace

std::string FindingLine(const Finding& f) {
    std::string line = std::string(f.ok ? "ok    " : "FAIL  ") + f.check + ": " + f.detail;
    if (!f.ok && !f.fix.empty()) line += "; what to do: " + f.fix;
    return line;
}

Finding CheckDeviceAccess(const std::vector<PortNode>& ports) {
    const std::string check = "device access";
    if (ports.empty()) return Ok(check, "no handset port is present to check");
    std::string denied;
    for (const PortNode& p : ports) {
        // access() asks for both rights without opening the port. The refused ports are gathered
        // into one finding, as "COM3 (/dev/ttyACM0), COM4 (/dev/ttyACM1)".
        if (::access(p.devicePath.c_str(), R_OK | W_OK) != 0) {
            denied += (denied.empty() ? "" : ", ") + ("COM" + std::to_string(p.comNumber)) + " (" +
                      p.devicePath + ")";
        }
    }
    if (!denied.empty()) {
        return Fail(check, "you cannot open " + denied,
                    "install the package's udev rule and replug, or join the pelmo group "
                    "(sudo adduser $USER pelmo) and log in again");
    }
    return Ok(check, "every present handset port (" + std::to_string(ports.size()) +
                         ") opens for reading and writing");
}

// Looks through the process folders, whose names are all digits, and compares each comm file. A
// process that ends meanwhile gives an empty comm and no match; a folder that cannot be opened
// gives false.
bool ModemManagerRunning(const std::string& procRoot) {
    DIR* dir = ::opendir(procRoot.c_str());
    if (dir == nullptr) return false;
    bool running = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = Slurp(procRoot + "/" + pid + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == "ModemManager") running = true;
    }
    ::closedir(dir);
    return running;
}

// The first folder with a rule file for the vendor decides, and in it the first file by name;
// later folders are not read, so their order matters. With no such file the check fails, and
// ModemManager only changes the wording.
Finding CheckUdevRule(const std::vector<std::string>& ruleFolders, bool modemManagerRunning) {
    const std::string check = "udev rule";
    for (const std::string& folder : ruleFolders) {
        const std::vector<std::string> names = OurRules(folder);
        if (names.empty()) continue;
        const std::string& name = names.front();
        const std::string path = folder + "/" + name;
        std::string text = Slurp(path);
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        std::string missing;
        // The text is lower case by now, so the words looked for are too: the three product ids of
        // RoleOf, the uaccess tag and the property that tells ModemManager to keep off. Those not
        // found are named together in one finding.
        for (const char* want :
             {"2000", "0003", "2001", "tag+=\"uaccess\"", "id_mm_device_ignore"}) {
            if (text.find(want) == std::string::npos)
                missing += std::string(missing.empty() ? "" : ", ") + want;
        }
        if (!missing.empty()) {
            return Fail(check, path + " lacks " + missing,
                        "reinstall the package's 70-pelmo.rules");
        }
        // 73-seat-late.rules applies uaccess: a later file grants nothing.
        if (!(name < "73")) {
            // Names compare as text: "70-pelmo.rules" is below "73" and passes, while "73-a.rules"
            // is not and ends here.
            return Fail(check,
                        path + " sorts after 73-seat-late.rules, so its uaccess grants nothing",
                        "rename it to 70-pelmo.rules");
        }
        return Ok(
            check,
            path + " gives the seat and the pelmo group the ports" +
                std::string(modemManagerRunning ? "; ModemManager runs and ignores them" : ""));
    }
    if (modemManagerRunning) {
        return Fail(check,
                    "no rule for vendor 0E8D, and ModemManager runs: it probes every new "
                    "ttyACM port and can disturb a boot ROM",
                    "install the package's 70-pelmo.rules (or stop ModemManager)");
    }
    return Fail(check, "no rule for vendor 0E8D: only root and dialout may open the ports",
                "install the package's 70-pelmo.rules");
}

Finding CheckDiskSpace(const std::string& folder, int minimumGiB) {
    const std::string check = "disk space";
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        return Fail(check, "cannot ask the free space of " + folder,
                    "check that " + folder + " exists");
    }
    // f_bavail leaves out the blocks kept for root, and f_frsize is the unit it counts in: 5242880
    // blocks of 4096 bytes are 20.0 GiB. Multiplying as double avoids integer overflow.
    const double gib = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) /
                       (1024.0 * 1024.0 * 1024.0);
    char detail[128];
    std::snprintf(detail, sizeof detail, "%.1f GiB free for %s", gib, folder.c_str());
    // The unrounded value is compared: with a minimum of 20, 19.96 GiB prints as 20.0 and still
    // fails.
    if (gib < minimumGiB) {
        return Fail(check, detail,
                    "free at least " + std::to_string(minimumGiB) +
                        " GiB: delete downloaded software (pelmo-cli sessions delete CU VERSION)");
    }
    return Ok(check, detail);
}

std::vector<Finding> CheckKeyFiles(const InstallationSettings& install,
                                   const std::string& authFile) {
    std::vector<Finding> findings;
    const std::string makeKeys =
        "put the maker's keys in place (sudo pelmo-install-keys), or make a simulated set "
        "(pelmo-sim-keys)";
    // One file the tool must read: missing, closed to the user, or read.
    auto readable = [&](const std::string& check, const std::string& path, bool secret,
                        const char* setting) -> bool {
        if (path.empty()) {
            findings.push_back(Fail(check,
                                    std::string(setting) + " is not set in pelmo-install.ini",
                                    makeKeys + " and set " + setting));
            return false;
        }
        const Access a = ReadAccess(path, secret);
        if (a.readable) return true;
        findings.push_back(Fail(check, a.detail, a.missing ? makeKeys : a.fix));
        return false;
    };
    // A secret file the tool read: its mode must keep others out.
    auto secretMode = [](const std::string& path, std::string* problem) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            *problem = path + " is not a regular file";
            return false;
        }
        const std::string why = SecretAccessProblem(st.st_mode, st.st_gid, BenchGroup());
        if (why.empty()) return true;
        *problem = path + " is refused: " + why;
        return false;
    };

    const std::string sla = "challenge key";
    if (readable(sla, install.strSlaKeyFile, true, "SlaKeyFile")) {
        std::string problem;
        if (!secretMode(install.strSlaKeyFile, &problem)) {
            findings.push_back(Fail(sla, problem, kSecretAccessFix));
        } else {
            findings.push_back(Ok(sla, install.strSlaKeyFile + " (readable, closed to others)"));
        }
    }

    const std::string fota = "FOTA keys";
    const std::string keysIni =
        install.strFotaKeyFolder.empty() ? std::string() : install.strFotaKeyFolder + "/keys.ini";
    if (readable(fota, keysIni, false, "FotaKeyFolder")) {
        bool ok = true;
        for (int i = 0; i < 10 && ok; ++i) {
            const std::string key = install.strFotaKeyFolder + "/key" + std::to_string(i) + ".der";
            std::string problem;
            if (!readable(fota, key, true, "FotaKeyFolder")) {
                ok = false;
            } else if (!secretMode(key, &problem)) {
                findings.push_back(Fail(fota, problem, kSecretAccessFix));
                ok = false;
            }
        }
        if (ok) findings.push_back(Ok(fota, install.strFotaKeyFolder));
    }

    const std::string installer = "installer key";
    if (readable(installer, install.strInstallerPublicKey, false, "InstallerPublicKey"))
        findings.push_back(Ok(installer, install.strInstallerPublicKey));

    const std::string auth = "authentication file";
    if (readable(auth, authFile, false, "the authentication file"))
        findings.push_back(Ok(auth, authFile));
    return findings;
}

Finding CheckCaFile(const std::string& caFile) {
    const std::string check = "CA file";
    if (caFile.empty()) {
        return Ok(check, "CaFile is not set: servers are checked against the system's CAs");
    }
    const Access a = ReadAccess(caFile, false);
    if (!a.readable) {
        return Fail(check, a.detail,
                    a.missing ? "put the servers' CA in place (sudo pelmo-install-keys) or set "
                                "CaFile in pelmo-install.ini to the servers' CA bundle"
                              : a.fix);
    }
    FILE* file = std::fopen(caFile.c_str(), "r");
    if (file == nullptr) {
        return Fail(check, caFile + " cannot be read",
                    "set CaFile in pelmo-install.ini to the servers' CA bundle");
    }
    int certificates = 0;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        ++certificates;
        X509_free(cert);
    }
    std::fclose(file);
    if (certificates == 0) {
        return Fail(check, caFile + " holds no PEM certificate",
                    "put the servers' CA certificates in it");
    }
    return Ok(check, caFile + " (" + std::to_string(certificates) + " certificate" +
                         (certificates == 1 ? "" : "s") + ")");
}

Finding CheckInstallationFile(const std::string& path, const std::string& problem) {
    const std::string check = "installation settings";
    const Access a = ReadAccess(path, false);
    if (a.readable && !problem.empty()) {
        return Fail(check, problem, "mend that setting: pelmo and pelmo-cli do not start with it");
    }
    if (a.readable) return Ok(check, path);
    return Fail(check, a.detail,
                a.missing ? "reinstall the package, or write the file (see pelmo-cli(1))" : a.fix);
}

Finding CheckWritableFolders(const std::vector<std::pair<std::string, std::string>>& folders) {
    const std::string check = "shared folders";
    const std::string user = UserName(::geteuid());
    std::string named;
    for (const auto& [setting, folder] : folders) {
        if (folder.empty()) continue;
        named += (named.empty() ? "" : ", ") + setting;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            // The tool makes a missing folder, when its parent lets it.
            if (errno == ENOENT) continue;
            const Access a = ReadAccess(folder, false);
            return Fail(check, setting + ": " + a.detail, a.fix);
        }
        if (::access(folder.c_str(), W_OK | X_OK) == 0) continue;
        std::string fix;
        if ((st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IXGRP) != 0) {
            fix = WhoCanFix(folder, st, user, false);
        } else {
            fix = "root can hand it to the pelmo group: sudo chgrp pelmo " + folder +
                  " && sudo chmod 2770 " + folder;
        }
        return Fail(
            check,
            setting + ": you (" + user + ") cannot write in " + folder + " (" + Owners(st) + ")",
            fix);
    }
    return Ok(check, "you can write in every folder the tool writes (" + named + ")");
}

std::vector<Finding> CheckServers(const InstallationSettings& install, int64_t* serverTime) {
    *serverTime = 0;
    std::vector<Finding> findings;
    const std::pair<const char*, std::string> servers[] = {
        {"LoginUrl1", install.strLoginUrl[0]},
        {"LoginUrl2", install.strLoginUrl[1]},
        {"UpgradeHost1", install.strUpgradeHost[0]},
        {"UpgradeHost2", install.strUpgradeHost[1]},
        {"FotaUrl", install.strFotaUrl},
        {"LiveUpdateHost", install.strLiveUpdateHost},
    };
    bool any = false;
    for (const auto& [name, url] : servers) {
        // Unset servers are skipped without a finding; if all six are unset, one failure says so.
        if (url.empty()) continue;
        any = true;
        findings.push_back(AskServer(name, url, install.strCaFile, serverTime));
    }
    if (!any) {
        findings.push_back(Fail("servers", "no server is configured in pelmo-install.ini",
                                "set LoginUrl1, UpgradeHost1 and FotaUrl"));
    }
    return findings;
}

bool ClockSynchronised() {
    // A zeroed timex has modes 0, which only reads the kernel's clock state and needs no
    // privilege.
    timex tx{};
    const int state = ::adjtimex(&tx);
    return state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

// A known server time outranks `synchronised`, which counts only when serverTime is 0.
Finding CheckClock(int64_t localTime, int64_t serverTime, int64_t toleranceSeconds,
                   bool synchronised) {
    const std::string check = "clock";
    const std::string fix =
        "set the clock (timedatectl set-ntp true): certificates and signed requests depend on it";
    if (serverTime == 0) {
        if (synchronised) return Ok(check, "synchronised with a time server");
        return Fail(check, "not synchronised with a time server, and no server told its time", fix);
    }
    // Local 1000 and server 1030 give a skew of -30, shown as "30 s behind the server". A
    // difference equal to the tolerance still passes.
    const int64_t skew = localTime - serverTime;
    const int64_t apart = skew < 0 ? -skew : skew;
    const std::string detail =
        std::to_string(apart) + " s " + (skew < 0 ? "behind" : "ahead of") + " the server";
    if (apart > toleranceSeconds) return Fail(check, detail, fix);
    return Ok(check, detail);
}

}  // namespace pelmo::cli
