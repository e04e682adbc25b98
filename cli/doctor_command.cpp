// "pelmo-cli doctor": checks what a bench needs, one line per check with
// what to do; exit status 0 when every check passed, 1 otherwise.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/doctor_checks.h"
#include "core/settings/installation_settings.h"
#include "platform/assembly/standard_platform.h"
#include "platform/eboot/device_registry.h"
#include "platform/eboot/present_devices.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

// The disk guard asks for room below 6 GiB.
constexpr int kMinimumFreeGiB = 6;
// Signed FOTA requests and certificates tolerate little more.
constexpr int64_t kClockTolerance = 120;

// Cuts at the last slash, so "/opt/bench/pelmo-cli" gives "/opt/bench"; a bare name without a
// slash gives ".", the current folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

int Doctor() {
    LinuxOsServices os(OsConfig{});
    const std::string exePath = os.GetExecutablePath();
    const InstallationSettings install = LoadAndInstallInstallation(exePath);
    const std::string tool = FolderOf(exePath);

    std::vector<Finding> findings;
    findings.push_back(
        CheckInstallationFile(InstallationSettingsPath(exePath), install.strProblem));
    DeviceSources sources;
    sources.registryFolder = install.strDeviceRegistry.empty() ? registry::DefaultRegistryFolder()
                                                               : install.strDeviceRegistry;
    std::vector<PortNode> ports;
    for (const registry::DeviceEntry& d : ListPresentDevices(sources)) {
        ports.push_back(PortNode{d.comNumber, d.devicePath});
    }
    findings.push_back(CheckDeviceAccess(ports));
    findings.push_back(CheckUdevRule(
        {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"},
        ModemManagerRunning("/proc")));
    findings.push_back(CheckDiskSpace(tool, kMinimumFreeGiB));
    for (Finding& f : CheckKeyFiles(install, tool + "/QRN_6516.auth")) findings.push_back(f);
    findings.push_back(CheckCaFile(install.strCaFile));
    findings.push_back(CheckWritableFolders({{"LogFolder", install.strLogFolder},
                                             {"StateFolder", install.strStateFolder},
                                             {"output", tool + "/../output"},
                                             {"UploadOutbox", install.strUploadOutbox},
                                             {"FotaSessionFolder", install.strFotaSessionFolder}}));
    int64_t serverTime = 0;
    for (Finding& f : CheckServers(install, &serverTime)) findings.push_back(f);
    findings.push_back(CheckClock(static_cast<int64_t>(std::time(nullptr)), serverTime,
                                  kClockTolerance, ClockSynchronised()));

    int failed = 0;
    for (const Finding& f : findings) {
        std::printf("%s\n", FindingLine(f).c_str());
        failed += f.ok ? 0 : 1;
    }
    if (failed > 0) {
        std::printf("%d of %zu checks failed\n", failed, findings.size());
        return kExitFailed;
    }
    std::printf("all %zu checks passed\n", findings.size());
    return kExitOk;
}

}  // namespace

void AddDoctorCommand(CommandLine& commandLine) {
    commandLine.AddCommand(
        "doctor",
        "Check the installation settings, device access, ModemManager and the udev "
        "rule, disk space, key files, the CA file, the folders the tool writes, "
        "the servers and the clock",
        Doctor);
}

}  // namespace pelmo::cli
