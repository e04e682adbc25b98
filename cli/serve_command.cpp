#include "cli/serve_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli_prompt.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/lane_board.h"
#include "cli/password_source.h"
#include "cli/serve_options.h"
#include "core/app/installation_settings.h"
#include "core/app/settings.h"
#include "core/page/page_controller.h"
#include "core/page/product_table.h"
#include "core/page/slot_rules.h"
#include "core/page/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/services/fota_routines.h"
#include "core/services/fota_signing.h"
#include "core/tools/disk_guard.h"
#include "core/worker/lane_journal.h"
#include "core/worker/nck_record.h"
#include "core/worker/upgrade_thread.h"
#include "platform/assembly/standard_platform.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

constexpr const char* kUpgradePath = "/SOFTWAREUPGRADE/SW_LIV/HDT/";
constexpr int kTickMs = 200;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The COM ports of the lanes writing a handset now.
std::vector<int> WritingPorts() {
    std::vector<int> ports;
    for (int i = 0; i < kSlotCount; ++i) {
        if (g_VComX[i].bWriting.load() != 0) ports.push_back(g_VComPortArray[i].load());
    }
    return ports;
}

int64_t NowSeconds() {
    Clock* clock = ThePlatform().clock;
    return clock != nullptr ? clock->Now() : static_cast<int64_t>(std::time(nullptr));
}

// The login dialog's steps 4..7 with the password from outside the
// command line. 0, or the exit status.
int LogIn(const ServeOptions& options, std::string* password) {
    const int position =
        options.serverPosition ? *options.serverPosition : (g.nServer.load() == 5 ? 1 : 0);
    const std::string user = options.userName ? *options.userName : g.strUserName.Get();
    g.strUserName.Set(user);
    g.nServer = position + 4;

    LoginLibrary* login = ThePlatform().login;
    char account[kLoginTextSize] = {};
    char serverPassword[kLoginTextSize] = {};
    int32_t unused = 0;
    int code = login->DATASPEC_CHECKUSERNAMEANDPASSWORD(
        position + 4, position, user.c_str(), password->c_str(), account, serverPassword, &unused);
    WipeText(password);
    if (code != 0) {
        std::fprintf(stderr,
                     "Wrong server location, user name or password, please try again! "
                     "(Error code = %d)\n",
                     code);
        const std::string cause = login->DescribeLoginStatus(code);
        std::fprintf(stderr, "pelmo-cli: login failed: %s\n", cause.c_str());
        if (EbootLibrary* eboot = ThePlatform().eboot) {
            const std::string line = "login failed (code " + std::to_string(code) + "): " + cause;
            eboot->EbootLogLine(line.c_str());
        }
        return 1;
    }
    g.strServerUser.Set(account);
    g.strServerPassword.Set(serverPassword);
    std::memset(serverPassword, 0, sizeof serverPassword);
    InstallProductTable();
    g.strUpgradeUrl.Set(TheInstallation().strUpgradeHost[position] + kUpgradePath);
    return 0;
}

// The Options dialog's effect, from the flags.
void ApplyOptions(const ServeOptions& options) {
    g.bUpdateFromFota = options.noFota ? 0 : 1;
    g.bEmergencyDownload = options.emergency ? 1 : 0;
    if (options.noFormatFat) {
        if (SlotProduct(0).bFatFormatOptional == 0) {
            std::fprintf(stderr,
                         "pelmo-cli: %s always formats the FAT area; --no-format-fat "
                         "does not apply\n",
                         SlotProduct(0).strDisplayName);
            g.bFormatFat = 1;
        } else {
            g.bFormatFat = 0;
        }
    }
    if (options.newCuRef) {
        g.bChangeCuRef = 1;
        g_strNewCuRef.Set(*options.newCuRef);
    }
}

void OpenSessionDeleteHint() {
    std::fprintf(stderr,
                 "pelmo-cli: list downloaded software with 'pelmo-cli sessions list' "
                 "and delete it with 'pelmo-cli sessions delete CU VERSION'\n");
}

struct LaneRecord {
    bool started = false;
    bool ended = false;
    int code = -1;
    int64_t tStart = 0;
    int64_t tEnd = 0;
};

std::string CellOrEmpty(const PageRow* row, int column) {
    if (row == nullptr) return std::string();
    const std::string& text = (*row)[column];
    return text == kNotAvailableText ? std::string() : text;
}

int RunServe(const ServeOptions& options) {
    const ServeCommand command = options.command;
    std::string error;

    LinuxOsServices bootstrapOs(OsConfig{});
    const std::string exePath = bootstrapOs.GetExecutablePath();
    const InstallationSettings install = LoadAndInstallInstallation(exePath);

    std::string password;
    if (!ReadPassword(&password, &error)) {
        std::fprintf(stderr, "pelmo-cli: %s\n", error.c_str());
        return 2;
    }

    CliPrompt prompt(stderr, options.continueRooted);
    StandardPlatform platform(install, &prompt);
    if (!platform.RegistryProblem().empty()) {
        std::fprintf(stderr, "pelmo-cli: %s\n", platform.RegistryProblem().c_str());
        WipeText(&password);
        return 2;
    }
    InstallPlatform(platform.platform());

    if (!LoadFotaSigningKeys(install.strFotaKeyFolder, &error) && !options.noFota) {
        std::fprintf(stderr, "pelmo-cli: FOTA requests cannot be signed: %s\n", error.c_str());
    }
    LoadSettings(ToolFotaCallbacks());
    if (!options.userName && g.strUserName.Get().empty()) {
        std::fprintf(stderr, "pelmo-cli: no user name: pass --user NAME\n");
        WipeText(&password);
        InstallPlatform(Platform{});
        return 2;
    }

    int loginStatus = LogIn(options, &password);
    if (loginStatus != 0) {
        SaveUserName();
        UnloadFotaSigningKeys();
        InstallPlatform(Platform{});
        return loginStatus;
    }

    FILE* boardOut = options.json ? stderr : stdout;
    LaneBoard board(boardOut, ::isatty(::fileno(boardOut)) != 0);

    std::mutex recordsMutex;
    LaneRecord records[kSlotCount];

    // The page's own services, with the lane wrapped to record how it ended.
    PageServices services = DefaultPageServices(OpenSessionDeleteHint);
    services.runLane = [&](int n) {
        prompt.BindThreadToSlot(n);
        int code = UpgradeThreadProc(n);
        {
            std::lock_guard<std::mutex> lock(recordsMutex);
            records[n].code = code;
            records[n].ended = true;
            records[n].tEnd = NowSeconds();
        }
        prompt.UnbindThread();
    };

    PageController page(board, services);
    page.OnInitDialog();
    ApplyOptions(options);

    InterruptGuard interrupts;

    const bool knownPorts = !options.ports.empty();
    const int wanted = knownPorts ? static_cast<int>(options.ports.size()) : options.handsetCount;
    // Known ports are rows the page already has: each one is added as a lane
    // that found it would add it, one timer tick per port.
    if (knownPorts) {
        for (size_t i = 0; i < options.ports.size(); ++i) {
            g_VComPortArray[i] = options.ports[i];
            g_nPortCount = static_cast<uint16_t>(i + 1);
            page.OnTimer();
        }
    }

    int started = 0;
    auto startOn = [&](int row) {
        page.OnClickList(row);
        if (command == ServeCommand::kUpgrade) {
            page.OnUpgrade();
        } else {
            page.OnGetVersion();
        }
        std::lock_guard<std::mutex> lock(recordsMutex);
        records[row].started = true;
        records[row].tStart = NowSeconds();
        board.Serve(row);
    };
    if (knownPorts) {
        for (int i = 0; i < wanted; ++i) startOn(i);
        started = wanted;
    }

    bool stopping = false;
    InterruptSteps steps;
    for (;;) {
        for (int signals = interrupts.TakeSignals(); signals > 0; --signals) {
            const InterruptSteps::Step step = steps.OnInterrupt(SteadyMs(), WritingPorts());
            std::fputs(step.message.c_str(), stderr);
            if (step.action == InterruptSteps::Action::kQuitNow) {
                // Lanes are still running: no clean-up is safe, the kernel
                // releases the ports.
                std::fflush(stdout);
                std::_Exit(kExitInterrupted);
            }
            stopping = true;
            for (int i = 0; i < page.RowCount() && i < kSlotCount; ++i) {
                if (g_VComX[i].bBusy.load() != 0) {
                    page.OnClickList(i);
                    page.OnStop();
                }
            }
        }
        page.OnTimer();
        // The next handset is served on the "New" row that the page added
        // when the previous lane found its handset.
        if (!stopping && !knownPorts && started < wanted && page.RowCount() > started &&
            g_VComPortArray[started].load() == 0) {
            startOn(started);
            ++started;
        }
        board.Draw(prompt.TakeBoxPrinted());
        if (std::string failure = TakeHistoryFailure(); !failure.empty()) {
            std::fprintf(stderr, "pelmo-cli: %s\n", failure.c_str());
        }

        bool anyAlive = false;
        for (int i = 0; i < kSlotCount; ++i) anyAlive = anyAlive || LaneWorkerAlive(i);
        if (!anyAlive) {
            bool more = !stopping && started < wanted && page.RowCount() > started;
            if (!more) break;
        }
        interrupts.Wait(stopping ? 20 : kTickMs);
    }

    ShutDownPage();
    page.OnTimer();
    board.Draw(prompt.TakeBoxPrinted());
    if (std::string failure = TakeHistoryFailure(); !failure.empty()) {
        std::fprintf(stderr, "pelmo-cli: %s\n", failure.c_str());
    }

    std::vector<LaneReport> reports;
    bool allSucceeded = started == wanted;
    for (int i = 0; i < kSlotCount; ++i) {
        LaneRecord record;
        {
            std::lock_guard<std::mutex> lock(recordsMutex);
            record = records[i];
        }
        if (!record.started) continue;
        const PageRow* row = board.Row(i);
        LaneReport r;
        r.slot = i;
        r.port = g_VComPortArray[i].load();
        r.cuRef = CellOrEmpty(row, kColumnCuRef);
        r.originalVersion = CellOrEmpty(row, kColumnOriginalVer);
        r.availableVersion = CellOrEmpty(row, kColumnAvailableVer);
        r.status = g_VComX[i].strStatus.Get();
        r.succeeded = record.ended && record.code == 0;
        r.stopped = !r.succeeded && stopping;
        r.recordWritten = g_VComX[i].nNckWritten.load() == 1;
        LaneBox box = prompt.LastBox(i);
        if (box.shown) {
            r.message = box.text;
        } else if (r.stopped) {
            r.message = "Stopped";
        } else if (!record.ended) {
            r.message = "The lane did not start";
        } else {
            r.message = r.status;
        }
        r.elapsedSeconds = record.ended ? record.tEnd - record.tStart : 0;
        allSucceeded = allSucceeded && r.succeeded;
        reports.push_back(r);
    }
    if (options.json) {
        std::printf(
            "%s\n",
            ReportJson(command == ServeCommand::kUpgrade ? "upgrade" : "get-version", reports)
                .c_str());
    } else {
        for (const LaneReport& r : reports) std::printf("%s\n", ReportLine(r).c_str());
        if (started < wanted) {
            std::printf("%d of %d handsets were not served\n", wanted - started, wanted);
        }
    }
    std::fflush(stdout);

    FreeFotaFiles();
    UnloadFotaSigningKeys();
    InstallPlatform(Platform{});
    return allSucceeded ? 0 : 1;
}

}  // namespace

std::string ReportLine(const LaneReport& r) {
    std::string port = r.port != 0 ? "COM" + std::to_string(r.port) : std::string(kNewRowText);
    std::string outcome = r.succeeded ? "succeeded" : (r.stopped ? "stopped" : "failed");
    // A message of several lines stays on one report line.
    std::string message = r.message;
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // An upgrade that finished without its record still needs one by hand.
    if (r.succeeded && !r.recordWritten && r.message.find("Upgrade finished") != std::string::npos)
        message += " (NCK record not written)";
    return port + " " + outcome + ": " + message;
}

std::string ReportJson(const std::string& command, const std::vector<LaneReport>& reports) {
    nlohmann::json lanes = nlohmann::json::array();
    bool all = !reports.empty();
    for (const LaneReport& r : reports) {
        all = all && r.succeeded;
        lanes.push_back({{"slot", r.slot},
                         {"port", r.port},
                         {"cuRef", r.cuRef},
                         {"originalVersion", r.originalVersion},
                         {"availableVersion", r.availableVersion},
                         {"status", r.status},
                         {"message", r.message},
                         {"succeeded", r.succeeded},
                         {"stopped", r.stopped},
                         {"elapsedSeconds", r.elapsedSeconds}});
        if (command == "upgrade") lanes.back()["recordWritten"] = r.recordWritten;
    }
    nlohmann::json report = {{"command", command}, {"succeeded", all}, {"lanes", lanes}};
    return report.dump(2);
}

void AddServeCommands(CommandLine& commandLine) {
    const std::pair<ServeCommand, const char*> commands[] = {
        {ServeCommand::kUpgrade, "Log in and upgrade handsets"},
        {ServeCommand::kGetVersion, "Log in and show handsets' current and available versions"},
    };
    for (const auto& [command, description] : commands) {
        auto options = std::make_shared<ServeOptions>();
        options->command = command;
        CLI::App* app =
            commandLine.AddCommand(command == ServeCommand::kUpgrade ? "upgrade" : "get-version",
                                   description, [options] { return RunServe(*options); });
        AddServeOptions(app, options.get());
    }
}

}  // namespace pelmo::cli
