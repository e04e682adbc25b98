// "pelmo-cli ports" and "pelmo-cli sessions": the present handset ports,
// and the FOTA software kept on disk.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli_prompt.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "core/messages/printable_text.h"
#include "core/network/disk_guard.h"
#include "core/network/fota_signing.h"
#include "core/platform_api/platform.h"
#include "core/settings/installation_settings.h"
#include "platform/assembly/standard_platform.h"
#include "platform/eboot/present_devices.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

// The USB identities a lane looks for: boot ROM, emergency boot
// ROM and the download agent's high-speed port, all of vendor 0E8D.
const char* RoleOf(const std::string& hardwareId) {
    if (HardwareIdMatches(hardwareId, "0E8D", "2000")) return "boot ROM";
    if (HardwareIdMatches(hardwareId, "0E8D", "0003")) return "emergency boot ROM";
    if (HardwareIdMatches(hardwareId, "0E8D", "2001")) return "high-speed";
    return "other";
}

// Finds the settings by the path of the running executable; the LinuxOsServices made here serves
// only that call.
InstallationSettings Installation() {
    LinuxOsServices os(OsConfig{});
    return LoadAndInstallInstallation(os.GetExecutablePath());
}

// Plays the part of a dialog for SessionDeleteController, which hands over the rows with SetRows
// and asks IsRowChecked which are chosen. A row counts as checked when both its CU and its version
// equal those from the command line, so no check marks are stored.
class CliSessionView : public SessionDeleteView {
  public:
    CliSessionView(std::string cuRef, std::string version)
        : m_cuRef(std::move(cuRef)), m_version(std::move(version)) {}
    void SetRows(const std::vector<SessionRow>& rows) override { m_rows = rows; }
    int RowCount() override { return static_cast<int>(m_rows.size()); }
    // The range test comes first, so a row number outside the list gives false, not a read past
    // its end.
    bool IsRowChecked(int row) override {
        return row >= 0 && row < RowCount() && Matches(m_rows[row]);
    }
    // The texts for opened and done are dropped and the others go to stderr, so standard output
    // holds only results.
    void SetStatusText(const std::string& text) override {
        if (text != kSessionStatusOpened && text != kSessionStatusDone) {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }
    void SetDeleting(bool) override {}
    void PumpMessages() override {}

    bool Matches(const SessionRow& row) const {
        return row.strCuRef == m_cuRef && row.strVersion == m_version;
    }
    int MatchCount() const {
        int n = 0;
        for (const SessionRow& row : m_rows) n += Matches(row) ? 1 : 0;
        return n;
    }
    const std::vector<SessionRow>& Rows() const { return m_rows; }

  private:
    std::string m_cuRef;
    std::string m_version;
    std::vector<SessionRow> m_rows;
};

int Ports() {
    const InstallationSettings install = Installation();
    DeviceSources sources;
    sources.registryFolder = install.strDeviceRegistry.empty() ? registry::DefaultRegistryFolder()
                                                               : install.strDeviceRegistry;
    std::string problem;
    // A bad registry folder ends with 1, so that it is not mistaken for an empty list, which is a
    // normal answer and ends with 0.
    if (!registry::CheckRegistryFolder(sources.registryFolder, &problem)) {
        std::fprintf(stderr, "pelmo-cli: %s\n", problem.c_str());
        return 1;
    }
    std::vector<registry::DeviceEntry> devices = ListPresentDevices(sources);
    if (devices.empty()) {
        std::printf("no handset ports present (registry %s, sysfs %s)\n",
                    sources.registryFolder.c_str(), sources.sysfsRoot.c_str());
        return 0;
    }
    for (const registry::DeviceEntry& d : devices) {
        // A USB device's product name is the device's own bytes.
        std::printf("COM%-4u %-28s %-19s %-12s %-14s %s\n", static_cast<unsigned>(d.comNumber),
                    d.hardwareId.c_str(), RoleOf(d.hardwareId), d.devicePath.c_str(),
                    d.location.empty() ? "-" : PrintableText(d.location).c_str(),
                    PrintableText(d.friendlyName).c_str());
    }
    return 0;
}

// Lists the downloaded software, or deletes the one of `cuRef` and
// `version` when `remove`.
int Sessions(bool remove, const std::string& cuRef, const std::string& version) {
    const bool list = !remove;
    const InstallationSettings install = Installation();
    CliPrompt prompt(stderr, false);
    // `prompt` is declared first because the platform is given its address and must be destroyed
    // before it.
    StandardPlatform platform(install, &prompt);
    InstallPlatform(platform.platform());
    FotaClient* fota = platform.platform().fota;
    // Listing and deleting sign nothing, but the client starts only with
    // its callback record.
    fota->FotaInitialize(&ToolFotaCallbacks(), 0, 0, 0);
    int32_t started = fota->FotaStart();

    CliSessionView view(cuRef, version);
    SessionDeleteController controller(view);
    // The branches below set a status and do not return, so that each goes through the reset at
    // the end.
    int status = 0;
    if (started != FOTA_DONE) {
        std::fprintf(stderr,
                     "pelmo-cli: the FOTA client did not start (%d); FotaSessionFolder = %s\n",
                     started, install.strFotaSessionFolder.c_str());
        status = 1;
    } else if (list) {
        controller.OnOpen();
        for (const SessionRow& row : view.Rows()) {
            std::printf("%s %s\n", row.strCuRef.c_str(), row.strVersion.c_str());
        }
        if (view.Rows().empty()) std::printf("no downloaded software\n");
    } else {
        // OnOpen must come first, as the view has no rows until the controller sets them. Without
        // a match nothing is deleted and the status is 1.
        controller.OnOpen();
        if (view.MatchCount() == 0) {
            std::fprintf(stderr, "pelmo-cli: no downloaded software for CU = %s, Version = %s\n",
                         cuRef.c_str(), version.c_str());
            status = 1;
        } else {
            controller.OnDelete();
            // The view's rows are counted again: success means that no matching row is left after
            // OnDelete, and one still there gives 1.
            status = view.MatchCount() == 0 ? 0 : 1;
            if (status == 0) {
                std::printf("deleted CU = %s, Version = %s\n", cuRef.c_str(), version.c_str());
            }
        }
    }
    // The globals are emptied while `platform` still exists; once this function returns, the
    // pointers it installed would refer to a destroyed object.
    g_nSessionCount = 0;
    g_pSessions = nullptr;
    InstallPlatform(Platform{});
    return status;
}

}  // namespace

void AddPortsCommand(CommandLine& commandLine) {
    commandLine.AddCommand("ports", "List the present handset ports and their USB identity", Ports);
}

void AddSessionsCommand(CommandLine& commandLine) {
    // No action is given, so 'sessions' alone is a usage error and one of its two commands must
    // follow.
    CLI::App* sessions = commandLine.AddCommand(
        "sessions", "List or delete the software downloaded from the FOTA server");
    commandLine.AddSubcommand(sessions, "list", "List the downloaded software: CU and version",
                              [] { return Sessions(false, "", ""); });
    // The options write into this pair during the parse, after this function has returned; the
    // copy of the shared_ptr in the action keeps it alive for that and for the action to read.
    auto which = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App* remove =
        commandLine.AddSubcommand(sessions, "delete", "Delete one downloaded software",
                                  [which] { return Sessions(true, which->first, which->second); });
    // Declared in this order, the first word is CU and the second VERSION; leaving one out fails
    // the parse before the action runs.
    remove->add_option("CU", which->first, "Its commercial reference, as 'sessions list' shows it")
        ->required();
    remove->add_option("VERSION", which->second, "Its version, as 'sessions list' shows it")
        ->required();
}

}  // namespace pelmo::cli
