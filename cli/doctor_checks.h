// The checks of "pelmo-cli doctor": each looks at one thing a bench needs
// and says what to do when it is not right. The checks take the places
// they look at as arguments, so that tests can give them their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/installation_settings.h"

namespace pelmo::cli {

struct Finding {
    bool ok = true;
    std::string check;   // "device access", "udev rule", ...
    std::string detail;  // what was found
    std::string fix;     // what to do; empty when ok
};

// "ok    udev rule: ..." or "FAIL  udev rule: ...; what to do: ...".
std::string FindingLine(const Finding& finding);

// A present handset port: its COM number and device node.
struct PortNode {
    unsigned comNumber = 0;
    std::string devicePath;
};

// Which present ports the user cannot open for reading and writing.
Finding CheckDeviceAccess(const std::vector<PortNode>& ports);

// A udev rule of ours in `ruleFolders` (the first holding one wins, as udev
// takes the file of /etc over that of /usr/lib): present, naming the three
// products, tagging uaccess, telling ModemManager to ignore the ports, and
// sorted before 73-seat-late.rules. `modemManagerRunning` turns a missing
// rule into a fault of its own.
Finding CheckUdevRule(const std::vector<std::string>& ruleFolders, bool modemManagerRunning);
// True when a process named ModemManager runs (from `procRoot`, "/proc").
bool ModemManagerRunning(const std::string& procRoot);

// Free space of the file system holding `folder`; below `minimumGiB` fails.
Finding CheckDiskSpace(const std::string& folder, int minimumGiB);

// The key files of the installation: each the tool must read is there and
// readable by the user (else whether it is missing or closed to the user,
// and who can mend it), and the secret ones (the challenge key, the FOTA
// keys) grant nothing to others and at most read access to the pelmo group;
// the installer key and the authentication file beside the tool.
std::vector<Finding> CheckKeyFiles(const InstallationSettings& install,
                                   const std::string& authFile);

// The CA file: readable and holding at least one certificate.
Finding CheckCaFile(const std::string& caFile);

// pelmo-install.ini: there, readable, and no setting in it refused
// (`problem`: InstallationSettings::strProblem, such as a MaxHandsets out of
// 1..32), which would keep pelmo and pelmo-cli from starting.
Finding CheckInstallationFile(const std::string& path, const std::string& problem);

// The folders the tool writes (setting name, folder): each that exists lets
// the user make and change files in it. A missing one the tool makes.
Finding CheckWritableFolders(const std::vector<std::pair<std::string, std::string>>& folders);

// Each configured server answers over TLS verified against the CA file.
// `serverTime` gets the first server's Date header (seconds), or 0.
std::vector<Finding> CheckServers(const InstallationSettings& install, int64_t* serverTime);

// The local clock against a server's (serverTime, 0 when none told it):
// more than `toleranceSeconds` apart fails, as certificates and signed
// requests depend on it. Without a server's time, `synchronised` (the
// kernel's view, ClockSynchronised) decides.
Finding CheckClock(int64_t localTime, int64_t serverTime, int64_t toleranceSeconds,
                   bool synchronised);
bool ClockSynchronised();

}  // namespace pelmo::cli
