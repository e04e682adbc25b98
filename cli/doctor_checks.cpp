/*
 * Examines the machine the tool runs on and reports each point as a Finding: passed or not, what
 * was seen, and how to put it right. The checks take folders, ports, settings and times as
 * arguments and keep no state between calls; FindingLine turns a result into a printable line.
 * ModemManagerRunning answers the flag that CheckUdevRule takes. CheckServers has to run before
 * CheckClock if the clock is to be compared with a server, because the time comes from the
 * servers' Date headers.
 */
#include "cli/doctor_checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

// Gives four findings in a fixed order: challenge key, FOTA keys, installer key, authentication
// file. The challenge key is tested for existence, then mode, then access, and only the first
// failure is reported.
std::vector<Finding> CheckKeyFiles(const InstallationSettings& install,
                                   const std::string& authFile) {
    std::vector<Finding> findings;
    const std::string sla = "challenge key";
    struct stat st {};
    if (install.strSlaKeyFile.empty()) {
        findings.push_back(Fail(sla, "SlaKeyFile is not set in pelmo-install.ini",
                                "make the keys (scripts/make-install-keys.sh) and set SlaKeyFile"));
    } else if (::stat(install.strSlaKeyFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        findings.push_back(Fail(sla, install.strSlaKeyFile + " is missing",
                                "make the keys with scripts/make-install-keys.sh"));
    } else if ((st.st_mode & 077) != 0) {
        // Group and others must have no rights at all: 0600 & 077 is 0 and passes, 0640 & 077 is
        // 040 and comes here.
        findings.push_back(Fail(sla, install.strSlaKeyFile + " has mode " + ModeText(st.st_mode),
                                "chmod 600 " + install.strSlaKeyFile));
    } else if (::access(install.strSlaKeyFile.c_str(), R_OK) != 0) {
        findings.push_back(Fail(sla, install.strSlaKeyFile + " is not readable by you",
                                "it must belong to the user who runs the tool (chown)"));
    } else {
        findings.push_back(Ok(sla, install.strSlaKeyFile + " (mode 0600)"));
    }

    const std::string fota = "FOTA keys";
    const std::string keysIni = install.strFotaKeyFolder + "/keys.ini";
    // An empty folder setting would make the path "/keys.ini", so the setting is tested before
    // access().
    if (install.strFotaKeyFolder.empty() || ::access(keysIni.c_str(), R_OK) != 0) {
        findings.push_back(
            Fail(fota,
                 (install.strFotaKeyFolder.empty() ? std::string("FotaKeyFolder is not set")
                                                   : keysIni + " cannot be read"),
                 "make the keys with scripts/make-install-keys.sh, or serve with --no-fota"));
    } else {
        findings.push_back(Ok(fota, install.strFotaKeyFolder));
    }

    const std::string installer = "installer key";
    if (install.strInstallerPublicKey.empty() ||
        ::access(install.strInstallerPublicKey.c_str(), R_OK) != 0) {
        findings.push_back(Fail(installer,
                                (install.strInstallerPublicKey.empty()
                                     ? std::string("InstallerPublicKey is not set")
                                     : install.strInstallerPublicKey + " cannot be read"),
                                "make the keys with scripts/make-install-keys.sh"));
    } else {
        findings.push_back(Ok(installer, install.strInstallerPublicKey));
    }

    const std::string auth = "authentication file";
    if (::access(authFile.c_str(), R_OK) != 0) {
        findings.push_back(
            Fail(auth, authFile + " cannot be read", "make it with scripts/make-install-keys.sh"));
    } else {
        findings.push_back(Ok(auth, authFile));
    }
    return findings;
}

Finding CheckCaFile(const std::string& caFile) {
    const std::string check = "CA file";
    if (caFile.empty()) {
        return Ok(check, "CaFile is not set: servers are checked against the system's CAs");
    }
    FILE* file = std::fopen(caFile.c_str(), "r");
    if (file == nullptr) {
        return Fail(check, caFile + " cannot be read",
                    "set CaFile in pelmo-install.ini to the servers' CA bundle");
    }
    int certificates = 0;
    // Each call reads the next certificate and returns null at the end or at one it cannot read,
    // so the count covers those up to that point. Each X509 returned belongs to this loop and must
    // be freed.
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
