// "pelmo-cli history": the upgrade attempts of this installation's
// history, for people (a table) and scripts (--json, --csv).
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "core/history/history_report.h"
#include "core/lane/lane_journal.h"
#include "core/platform_api/platform.h"
#include "core/settings/installation_settings.h"
#include "platform/assembly/standard_platform.h"
#include "platform/history/history_store.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

// Chosen once from the two flags; text is what remains when neither is given.
enum class Form { kText, kJson, kCsv };

// Filled by the option callbacks during parsing and read by History afterwards.
struct HistoryOptions {
    HistoryFilter filter;
    bool json = false;
    bool csv = false;
};

// Checks only the shape, one to twenty ASCII digits. Length is not held to that of a full IMEI and
// no check digit is computed.
bool IsImei(const std::string& text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int History(const HistoryOptions& options) {
    const Form form = options.json ? Form::kJson : options.csv ? Form::kCsv : Form::kText;
    return WithInstallationHistory(
        form == Form::kJson,
        [&](UpgradeHistory& history, const std::vector<AttemptRecord>& interrupted) {
            int status = kExitOk;
            std::string notice = InterruptedUpgradesText(interrupted);
            if (!notice.empty()) std::fprintf(stderr, "pelmo-cli: %s\n", notice.c_str());

            std::vector<AttemptRecord> attempts;
            std::string cause;
            // A partial answer (a server away) is still shown, and said so.
            if (QueryUpgradeHistory(options.filter, &attempts, &cause) != 0) {
                std::fprintf(stderr, "pelmo-cli: %s\n", cause.c_str());
                status = kExitFailed;
            }
            std::vector<UndeliverableReport> refused;
            if (history.HistoryUndeliverable(&refused, &cause) != 0) {
                std::fprintf(stderr, "pelmo-cli: %s\n", cause.c_str());
                status = kExitFailed;
            }
            std::string out = form == Form::kJson  ? HistoryJson(attempts, refused) + "\n"
                              : form == Form::kCsv ? HistoryCsv(attempts)
                                                   : HistoryText(attempts);
            const std::string refusedText = UndeliverableText(refused);
            if (form == Form::kText && !refusedText.empty()) out += "\n" + refusedText;
            // CSV stays one table; the refused documents go beside it.
            if (form == Form::kCsv && !refusedText.empty()) {
                std::fprintf(stderr, "pelmo-cli: %s", refusedText.c_str());
            }
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
            return status;
        });
}

}  // namespace

int WithInstallationHistory(
    bool json,
    const std::function<int(UpgradeHistory&, const std::vector<AttemptRecord>&)>& answer) {
    LinuxOsServices os(OsConfig{});
    const InstallationSettings install = LoadAndInstallInstallation(os.GetExecutablePath());
    const auto refuse = [json](const std::string& problem) {
        std::fprintf(stderr, "pelmo-cli: %s\n", problem.c_str());
        if (json) std::printf("%s\n", ErrorJson("installation-unusable", problem).c_str());
        return kExitUnusable;
    };
    // Without its installation's settings the history would be looked for
    // in some other place, and an empty answer would look true.
    if (std::string problem = InstallationFileProblem(install); !problem.empty()) {
        return refuse(problem);
    }
    // Attempts found interrupted here are queued for the webhook; a run
    // that serves handsets sends them.
    history::HistorySettings settings = history::HistorySettingsOf(install);
    settings.bSendWebhooks = false;
    std::unique_ptr<UpgradeHistory> history = history::MakeUpgradeHistory(settings);
    Platform platform;
    platform.history = history.get();
    InstallPlatform(platform);

    std::vector<AttemptRecord> interrupted;
    const int status = OpenUpgradeHistory(&interrupted) ? answer(*history, interrupted)
                                                        : refuse(TakeHistoryFailure());
    InstallPlatform(Platform{});
    return status;
}

void AddSinceOption(CLI::App* app, int64_t* sinceMs) {
    app->add_option_function<std::string>(
           "--since",
           [sinceMs](const std::string& text) {
               if (!ParseHistoryDate(text, sinceMs)) {
                   throw CLI::ValidationError(
                       "--since", "'" + text + "' is not a date YYYY-MM-DD[THH:MM[:SS]]");
               }
           },
           "Only attempts started at or after DATE, local time: YYYY-MM-DD, YYYY-MM-DDTHH:MM or "
           "YYYY-MM-DDTHH:MM:SS")
        ->option_text("DATE");
}

void AddHistoryCommand(CommandLine& commandLine) {
    auto options = std::make_shared<HistoryOptions>();
    CLI::App* app =
        commandLine.AddCommand("history", "List the upgrade attempts of the history, oldest first",
                               [options] { return History(*options); });
    app->add_option_function<std::string>(
           "--imei",
           [options](const std::string& text) {
               if (!IsImei(text)) {
                   throw CLI::ValidationError("--imei",
                                              "'" + text + "' is not an IMEI (digits only)");
               }
               options->filter.strImei = text;
           },
           "Only the attempts on this handset")
        ->option_text("IMEI");
    AddSinceOption(app, &options->filter.tSinceMs);
    app->add_flag("--failed", options->filter.bFailedOnly,
                  "Only attempts that failed, were stopped or were interrupted");
    CLI::Option* json = app->add_flag("--json", options->json, "Every field as JSON");
    CLI::Option* csv = app->add_flag("--csv", options->csv, "Every field as CSV");
    json->excludes(csv);
}

}  // namespace pelmo::cli
