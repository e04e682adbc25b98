// "pelmo-cli upgrade" and "pelmo-cli get-version": log in, then serve
// handsets on the page as a technician does, and report every lane.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <CLI/CLI.hpp>

#include "cli/cli_prompt.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/lane_board.h"
#include "cli/no_handset_notice.h"
#include "cli/password_source.h"
#include "cli/serve_options.h"
#include "cli/serve_report.h"
#include "core/formats/nck_record.h"
#include "core/lane/lane_figures.h"
#include "core/lane/lane_journal.h"
#include "core/lane/lane_summary.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/network/disk_guard.h"
#include "core/network/fota_routines.h"
#include "core/network/fota_signing.h"
#include "core/page/load_settings.h"
#include "core/page/page_controller.h"
#include "core/platform_api/platform.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "core/stages/upgrade_thread.h"
#include "platform/assembly/page_services.h"
#include "platform/assembly/standard_platform.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

constexpr const char* kUpgradePath = "/SOFTWAREUPGRADE/SW_LIV/HDT/";
// The wait between passes of the serve loop until an interrupt arrives; after that it is 20.
constexpr int kTickMs = 200;

// A clock that never jumps when the system time is set, used to time one interrupt against
// another.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The COM ports of the lanes writing a handset now.
std::vector<int> WritingPorts() {
    std::vector<int> ports;
    for (int i = 0; i < TheSlots().Size(); ++i) {
        if (LaneAt(i).bWriting.load() != 0) ports.push_back(LaneAt(i).nComPort.load());
    }
    return ports;
}

// The server the run logs in to: --server, else the settings' preselection.
int ServerPosition(const ServeOptions& options) {
    return options.serverPosition ? *options.serverPosition
                                  : (TheSettings().nServer.load() == 5 ? 1 : 0);
}

// Why the installation cannot serve this run; empty when it can.
std::string InstallationProblem(const InstallationSettings& install, int position,
                                const std::string& reporting) {
    if (std::string problem = InstallationFileProblem(install); !problem.empty()) return problem;
    const std::string& file = install.strFile;
    const std::string number = std::to_string(position + 1);
    if (install.strLoginUrl[position].empty()) {
        return "no login service for server " + number + ": LoginUrl" + number + " is empty in " +
               file;
    }
    if (install.strUpgradeHost[position].empty()) {
        return "no upgrade server for server " + number + ": UpgradeHost" + number +
               " is empty in " + file;
    }
    if (!install.strCaFile.empty() && ::access(install.strCaFile.c_str(), R_OK) != 0) {
        return "the CA file " + install.strCaFile + " (CaFile in " + file + ") cannot be read";
    }
    if (!reporting.empty()) return reporting + " (in " + file + ")";
    return std::string();
}

// Without a platform clock this falls back to whole seconds times 1000.
int64_t NowMs() {
    Clock* clock = ThePlatform().clock;
    return clock != nullptr ? clock->NowMs() : static_cast<int64_t>(std::time(nullptr)) * 1000;
}

int64_t NowSeconds() {
    Clock* clock = ThePlatform().clock;
    return clock != nullptr ? clock->Now() : static_cast<int64_t>(std::time(nullptr));
}

// The login dialog's steps 4..7 with the password from outside the
// command line. 0, or the login library's code with `message` set.
int LogIn(const ServeOptions& options, std::string* password, std::string* message) {
    const int position = ServerPosition(options);
    const std::string user = options.userName ? *options.userName : TheSettings().strUserName.Get();
    TheSettings().strUserName.Set(user);
    TheSettings().nServer = position + 4;

    LoginLibrary* login = ThePlatform().login;
    char account[kLoginTextSize] = {};
    char serverPassword[kLoginTextSize] = {};
    int32_t unused = 0;
    int code = login->DATASPEC_CHECKUSERNAMEANDPASSWORD(
        position + 4, position, user.c_str(), password->c_str(), account, serverPassword, &unused);
    WipeText(password);
    if (code != 0) {
        const std::string cause = login->DescribeLoginStatus(code);
        std::fprintf(stderr, "pelmo-cli: login failed: %s\n", cause.c_str());
        if (EbootLibrary* eboot = ThePlatform().eboot) {
            const std::string line = "login failed (code " + std::to_string(code) + "): " + cause;
            eboot->EbootLogLine(line.c_str());
        }
        *message =
            "Wrong server location, user name or password, please try again! (Error code = " +
            std::to_string(code) + ")";
        return code;
    }
    TheSettings().strServerUser.Set(account);
    TheSettings().strServerPassword.Set(serverPassword);
    std::memset(serverPassword, 0, sizeof serverPassword);
    InstallProductTable();
    TheSettings().strUpgradeUrl.Set(TheInstallation().strUpgradeHost[position] + kUpgradePath);
    return 0;
}

// The Options dialog's effect, from the flags.
void ApplyOptions(const ServeOptions& options) {
    TheSettings().bUpdateFromFota = options.noFota ? 0 : 1;
    TheSettings().bEmergencyDownload = options.emergency ? 1 : 0;
    if (options.noFormatFat) {
        if (SlotProduct(0).bFatFormatOptional == 0) {
            std::fprintf(stderr,
                         "pelmo-cli: %s always formats the FAT area; --no-format-fat "
                         "does not apply\n",
                         SlotProduct(0).strDisplayName);
            TheSettings().bFormatFat = 1;
        } else {
            TheSettings().bFormatFat = 0;
        }
    }
    if (options.newCuRef) {
        TheSettings().bChangeCuRef = 1;
        g_strNewCuRef.Set(*options.newCuRef);
    }
}

// Handed to DefaultPageServices as a callback; on the command line it names the commands to use.
void OpenSessionDeleteHint() {
    std::fprintf(stderr,
                 "pelmo-cli: list downloaded software with 'pelmo-cli sessions list' "
                 "and delete it with 'pelmo-cli sessions delete CU VERSION'\n");
}

// What RunServe knows of one slot's lane. startOn sets the start fields and the runLane wrapper
// the end fields, both under recordsMutex; times are in seconds from NowSeconds.
struct LaneRecord {
    bool started = false;
    bool ended = false;
    int64_t tStart = 0;
    int64_t tEnd = 0;
};

// A missing row and the "not available" text both become empty, so the report holds real values
// only.
std::string CellOrEmpty(const PageRow* row, int column) {
    if (row == nullptr) return std::string();
    const std::string& text = (*row)[column];
    return text == kNotAvailableText ? std::string() : text;
}

// Where the run's outcome goes: report lines, one JSON document (--json)
// or event lines (--events) on standard output; the live board, the boxes
// and every message on standard error, except the board of a plain run.
class ServeOutput {
  public:
    explicit ServeOutput(const ServeOptions& options)
        : m_options(options), m_events(CommandName(options.command)) {
        // The start event goes out on construction, so a run ended by Fail has a start line before
        // its error line.
        if (m_options.events) Emit(m_events.Start(NowSeconds()));
    }

    static const char* CommandName(ServeCommand command) {
        return command == ServeCommand::kUpgrade ? "upgrade" : "get-version";
    }
    // With --json or --events standard output carries the script's data alone, so the board moves
    // to standard error.
    FILE* BoardStream() const { return m_options.json || m_options.events ? stderr : stdout; }

    // A run that could not start: the message on standard error and, for a
    // script, as the one JSON document or event line. Returns `status`.
    int Fail(int status, const std::string& code, const std::string& message) {
        std::fprintf(stderr, "pelmo-cli: %s\n", message.c_str());
        if (m_options.json) Emit(ErrorJson(code, message));
        if (m_options.events) Emit(m_events.Error(NowSeconds(), code, message));
        return status;
    }
    // The run ends at once without a report: the JSON document or event
    // line of a script, `message` having been printed already.
    void Abort(const std::string& code, std::string message) {
        while (!message.empty() && message.back() == '\n') message.pop_back();
        if (m_options.json) Emit(ErrorJson(code, message));
        if (m_options.events) Emit(m_events.Error(NowSeconds(), code, message));
    }
    // Called for every started lane on each pass. "struct" is needed in the parameter because this
    // method's name hides the type inside the class.
    void LaneState(int lane, const struct LaneState& state, std::optional<double> totalSpeed) {
        if (m_options.events) Emit(m_events.Lane(NowSeconds(), lane, state, totalSpeed));
    }
    // Events win over JSON if both are set. Only the plain form names the shortfall: with 3 wanted
    // and 1 started it prints "2 of 3 handsets were not served".
    void Report(const std::vector<LaneReport>& reports, int started, int wanted) {
        if (m_options.events) {
            Emit(m_events.End(NowSeconds(), reports));
        } else if (m_options.json) {
            Emit(ReportJson(CommandName(m_options.command), reports));
        } else {
            for (const LaneReport& r : reports) std::printf("%s\n", ReportLine(r).c_str());
            if (started < wanted) {
                std::printf("%d of %d handsets were not served\n", wanted - started, wanted);
            }
            std::fflush(stdout);
        }
    }

  private:
    // One line, at once: a script reads the events as they come.
    static void Emit(const std::string& line) {
        // An empty line means there is nothing to report, so no blank line reaches the script.
        if (line.empty()) return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    // Held by reference: the options must outlive this object, as RunServe's argument does.
    const ServeOptions& m_options;
    EventStream m_events;
};

// The lane of row i as an event line reports it.
struct LaneState LaneStateOf(const LaneBoard& board, int i, int64_t nowMs) {
    struct LaneState state;
    state.port = LaneAt(i).nComPort.load();
    state.place = SlotPlaceOf(i);
    if (const PageRow* row = board.Row(i)) {
        state.status = (*row)[kColumnStatus];
        state.progress = std::atoi((*row)[kColumnProgress].c_str());
    }
    const LaneFigures figures = LaneFiguresAt(i, nowMs);
    state.stage = LaneStageName(figures.eStage);
    if (figures.bDownloading) {
        // To the hundredth the board shows: a change below it is no event.
        state.speed = std::round((figures.bSpeedKnown ? figures.dSpeed : 0.0) * 100.0) / 100.0;
        if (figures.nSecondsLeft >= 0) state.secondsLeft = figures.nSecondsLeft;
    }
    return state;
}

// Green when the lane succeeded, red when it failed, yellow while it waits
// for the technician's handset.
LaneTone ToneOf(const LaneBoard& board, int i) {
    // The outcome is asked first, so a "Please ..." status left in the cell cannot turn a finished
    // lane yellow.
    const LaneOutcome outcome = LaneFiguresOf(i).eOutcome;
    if (outcome == LaneOutcome::kDone) return LaneTone::kDone;
    if (outcome == LaneOutcome::kFailed) return LaneTone::kFailed;
    const PageRow* row = board.Row(i);
    if (row != nullptr && (*row)[kColumnStatus].rfind("Please ", 0) == 0) return LaneTone::kWaiting;
    return LaneTone::kPlain;
}

// The checks before any handset is served: the user name, the
// installation, the FOTA signing keys, the password and the login. 0, or
// the exit status of a run that cannot start (its message given).
int PrepareRun(const ServeOptions& options, const InstallationSettings& install,
               const StandardPlatform& platform, ServeOutput& output, std::string* password) {
    std::string error;
    LoadSettings(ToolFotaCallbacks());
    if (std::string why = LoadAndInstallBenchPositions(install.strBenchPositions); !why.empty()) {
        std::fprintf(stderr, "pelmo-cli: bench positions: %s; handsets are shown without them\n",
                     why.c_str());
    }
    if (!options.userName && TheSettings().strUserName.Get().empty()) {
        return output.Fail(kExitUsage, "usage", "no user name: pass --user NAME");
    }
    std::string problem =
        InstallationProblem(install, ServerPosition(options), platform.ReportingProblem());
    if (problem.empty() && !options.noFota &&
        !LoadFotaSigningKeys(install.strFotaKeyFolder, &error)) {
        problem = "FOTA requests cannot be signed: " + error + " (--no-fota takes the images " +
                  "from the upgrade server)";
    }
    if (!problem.empty()) return output.Fail(kExitUnusable, "installation-unusable", problem);
    if (!ReadPassword(password, &error)) return output.Fail(kExitUsage, "usage", error);

    std::string refusal;
    if (LogIn(options, password, &refusal) != 0) {
        SaveUserName();
        return output.Fail(kExitLoginRefused, "login-refused", refusal);
    }
    return kExitOk;
}

// One run on the page after the login: starts the lanes the options ask
// for, draws the board until they have all ended, and reports each.
class ServeRun {
  public:
    ServeRun(const ServeOptions& options, CliPrompt& prompt, ServeOutput& output)
        : m_options(options),
          m_prompt(prompt),
          m_output(output),
          m_board(output.BoardStream(), ::isatty(::fileno(output.BoardStream())) != 0),
          m_page(m_board, Services()),
          m_knownPorts(!options.ports.empty()),
          m_wanted(m_knownPorts ? static_cast<int>(options.ports.size()) : options.handsetCount),
          m_noHandset(*ThePlatform().clock) {}

    int Run() {
        m_page.OnInitDialog();
        ApplyOptions(m_options);
        // Once for the run: the board leaves out the page's notice, which
        // comes again with every lane's Upgrade.
        if (m_options.command == ServeCommand::kUpgrade) {
            if (const std::string notice = UpgradeNotice(); !notice.empty())
                std::fprintf(stderr, "pelmo-cli: warning: %s\n", notice.c_str());
        }
        InterruptGuard interrupts;
        if (m_knownPorts) StartOnKnownPorts();
        for (;;) {
            for (int signals = interrupts.TakeSignals(); signals > 0; --signals) OnInterrupt();
            m_page.OnTimer();
            StartNextHandset();
            Draw();
            if (Finished()) break;
            interrupts.Wait(m_stopping ? 20 : kTickMs);
        }
        ShutDownPage();
        m_page.OnTimer();
        Draw();
        return Report();
    }

  private:
    // The page's own services, with the lane wrapped to record how it ended.
    PageServices Services() {
        PageServices services = DefaultPageServices(OpenSessionDeleteHint);
        services.runLane = [this](int n) {
            m_prompt.BindThreadToSlot(n);
            UpgradeThreadProc(n);
            {
                std::lock_guard<std::mutex> lock(m_recordsMutex);
                m_records[n].ended = true;
                m_records[n].tEnd = NowSeconds();
            }
            m_prompt.UnbindThread();
        };
        return services;
    }

    void StartOn(int row) {
        m_page.OnClickList(row);
        if (m_options.command == ServeCommand::kUpgrade) {
            m_page.OnUpgrade();
        } else {
            m_page.OnGetVersion();
        }
        std::lock_guard<std::mutex> lock(m_recordsMutex);
        m_records[row].started = true;
        m_records[row].tStart = NowSeconds();
        m_board.Serve(row);
    }

    // Known ports are rows the page already has: each one is added as a
    // lane that found it would add it, one timer tick per port.
    void StartOnKnownPorts() {
        for (size_t i = 0; i < m_options.ports.size(); ++i) {
            LaneAt(i).nComPort = m_options.ports[i];
            TheSlots().nPortCount = static_cast<uint16_t>(i + 1);
            m_page.OnTimer();
        }
        for (int i = 0; i < m_wanted; ++i) StartOn(i);
        m_started = m_wanted;
    }

    // The next handset is served on the "New" row that the page added when
    // the previous lane found its handset.
    void StartNextHandset() {
        if (!m_stopping && !m_knownPorts && m_started < m_wanted && m_page.RowCount() > m_started &&
            LaneAt(m_started).nComPort.load() == 0) {
            StartOn(m_started);
            ++m_started;
        }
    }

    void OnInterrupt() {
        const InterruptSteps::Step step = m_steps.OnInterrupt(SteadyMs(), WritingPorts());
        std::fputs(step.message.c_str(), stderr);
        if (step.action == InterruptSteps::Action::kQuitNow) {
            // Lanes are still running: no clean-up is safe, the kernel
            // releases the ports. A script still gets its one document.
            m_output.Abort("interrupted", step.message);
            std::fflush(stdout);
            std::_Exit(kExitInterrupted);
        }
        m_stopping = true;
        for (int i = 0; i < m_page.RowCount() && i < TheSlots().Size(); ++i) {
            if (LaneAt(i).bBusy.load() != 0) {
                m_page.OnClickList(i);
                m_page.OnStop();
            }
        }
    }

    // No lane runs and no handset is left to start.
    bool Finished() const {
        for (int i = 0; i < TheSlots().Size(); ++i)
            if (LaneWorkerAlive(i)) return false;
        return m_stopping || m_started >= m_wanted || m_page.RowCount() <= m_started;
    }

    // A lane waits for a newly plugged handset (on its "New" row).
    bool WaitingForNewPort() const {
        if (m_knownPorts || m_stopping) return false;
        for (int i = 0; i < m_started && i < TheSlots().Size(); ++i) {
            if (LaneWorkerAlive(i) && LaneAt(i).nComPort.load() == 0) return true;
        }
        return false;
    }

    void Draw() {
        bool printed = false;
        if (std::string failure = TakeHistoryFailure(); !failure.empty()) {
            std::fprintf(stderr, "pelmo-cli: %s\n", failure.c_str());
            printed = true;
        }
        const std::string notice = m_noHandset.Tick(WaitingForNewPort(), TheSlots().nPortCount.load());
        if (!notice.empty()) {
            std::fprintf(stderr, "pelmo-cli: %s\n", notice.c_str());
            printed = true;
        }
        const int64_t nowMs = NowMs();
        for (int i = 0; i < m_started && i < TheSlots().Size(); ++i)
            m_board.SetTone(i, ToneOf(m_board, i));
        bool downloading = false;
        const double total = TotalDownloadSpeed(nowMs, &downloading);
        m_board.SetFooter(downloading ? "Total " + SpeedText(total) : m_noHandset.StatusLine());
        m_board.Draw(m_prompt.TakeBoxPrinted() || printed);
        for (int i = 0; i < m_started && i < TheSlots().Size(); ++i) {
            m_output.LaneState(i, LaneStateOf(m_board, i, nowMs),
                               downloading ? std::optional<double>(total) : std::nullopt);
        }
    }

    // What lane i, started as `record` says, ended with.
    LaneReport ReportOf(int i, const LaneRecord& record) const {
        const PageRow* row = m_board.Row(i);
        const LaneSummary summary = LastLaneSummary(i);
        LaneReport r;
        r.slot = i;
        r.port = LaneAt(i).nComPort.load();
        r.place = SlotPlaceOf(i);
        r.cuRef = CellOrEmpty(row, kColumnCuRef);
        r.imei = record.ended ? summary.strImei : std::string();
        r.originalVersion = CellOrEmpty(row, kColumnOriginalVer);
        r.availableVersion = CellOrEmpty(row, kColumnAvailableVer);
        r.status = LaneAt(i).strStatus.Get();
        if (record.ended && summary.bEnded) r.code = summary.nCode;
        r.succeeded = record.ended && summary.bEnded && summary.nCode == 0;
        const LaneFigures figures = LaneFiguresOf(i);
        r.stopped = record.ended && figures.eOutcome == LaneOutcome::kStopped;
        r.recordWritten = LaneAt(i).nNckWritten.load() == 1;
        LaneBox box = m_prompt.LastBox(i);
        if (box.shown) {
            r.message = box.text;
        } else if (r.stopped) {
            r.message = kStoppedText;
        } else if (!record.ended) {
            r.message = "The lane did not start";
        } else {
            r.message = r.status;
        }
        if (figures.nBytesSent > 0) {
            r.bytesWritten = figures.nBytesSent;
            r.bytesSent = figures.nBytesOverLink;
            r.speed = figures.dAverageSpeed;
        }
        r.startedAt = record.tStart;
        r.endedAt = record.ended ? record.tEnd : 0;
        r.elapsedSeconds = record.ended ? record.tEnd - record.tStart : 0;
        return r;
    }

    // Reports every lane started; the run's exit status.
    int Report() {
        std::vector<LaneReport> reports;
        bool allSucceeded = m_started == m_wanted;
        for (int i = 0; i < TheSlots().Size(); ++i) {
            LaneRecord record;
            {
                std::lock_guard<std::mutex> lock(m_recordsMutex);
                record = m_records[i];
            }
            if (!record.started) continue;
            reports.push_back(ReportOf(i, record));
            allSucceeded = allSucceeded && reports.back().succeeded;
        }
        m_output.Report(reports, m_started, m_wanted);
        // Lanes that were writing when the signal came run on to their end;
        // when they all succeeded, nothing was cut short.
        if (allSucceeded) return kExitOk;
        return m_stopping ? kExitInterrupted : kExitFailed;
    }

    const ServeOptions& m_options;
    CliPrompt& m_prompt;
    ServeOutput& m_output;
    LaneBoard m_board;
    std::mutex m_recordsMutex;
    LaneRecord m_records[kMaxSlots];
    PageController m_page;
    InterruptSteps m_steps;
    const bool m_knownPorts;
    const int m_wanted;
    int m_started = 0;
    bool m_stopping = false;
    NoHandsetNotice m_noHandset;
};

int RunServe(const ServeOptions& options) {
    ServeOutput output(options);
    LinuxOsServices bootstrapOs(OsConfig{});
    const InstallationSettings install =
        LoadAndInstallInstallation(bootstrapOs.GetExecutablePath());

    std::string password;
    CliPrompt prompt(stderr, options.continueRooted);
    StandardPlatform platform(install, &prompt);
    if (!platform.RegistryProblem().empty()) {
        std::fprintf(stderr, "pelmo-cli: %s\n", platform.RegistryProblem().c_str());
        return 2;
    }
    InstallPlatform(platform.platform());
    // Whatever ends the run, the password and the keys do not outlive it.
    struct Cleanup {
        std::string* password;
        ~Cleanup() {
            WipeText(password);
            FreeFotaFiles();
            UnloadFotaSigningKeys();
            InstallPlatform(Platform{});
        }
    } cleanup{&password};

    if (int status = PrepareRun(options, install, platform, output, &password); status != kExitOk)
        return status;
    if (!platform.MetricsUrl().empty()) {
        std::fprintf(stderr, "pelmo-cli: metrics on %s\n", platform.MetricsUrl().c_str());
    }
    ServeRun run(options, prompt, output);
    return run.Run();
}

}  // namespace

// Both commands run RunServe and differ only in the command stored in their options.
void AddServeCommands(CommandLine& commandLine) {
    const std::pair<ServeCommand, const char*> commands[] = {
        {ServeCommand::kUpgrade, "Log in and upgrade handsets"},
        {ServeCommand::kGetVersion, "Log in and show handsets' current and available versions"},
    };
    for (const auto& [command, description] : commands) {
        // Each command has its own options. AddServeOptions gets a plain pointer for the parser to
        // fill, and the callback's shared pointer keeps the object alive until RunServe reads it.
        auto options = std::make_shared<ServeOptions>();
        options->command = command;
        CLI::App* app =
            commandLine.AddCommand(command == ServeCommand::kUpgrade ? "upgrade" : "get-version",
                                   description, [options] { return RunServe(*options); });
        AddServeOptions(app, options.get());
    }
}

}  // namespace pelmo::cli
