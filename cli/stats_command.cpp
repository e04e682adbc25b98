// "pelmo-cli stats": the station figures of the upgrade history, for each
// bench, and by position, code, model or day.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "core/history/history_report.h"
#include "core/history/station_figures.h"
#include "core/platform_api/upgrade_history.h"

namespace pelmo::cli {

namespace {

struct StatsOptions {
    HistoryFilter filter;
    FiguresBy by = FiguresBy::kNone;
    bool json = false;
    bool csv = false;
};

int Stats(const StatsOptions& options) {
    return WithInstallationHistory(
        options.json, [&](UpgradeHistory&, const std::vector<AttemptRecord>&) {
            int status = kExitOk;
            std::vector<AttemptRecord> attempts;
            std::string cause;
            // Figures of a partial answer (a server away) are still shown,
            // and said to be partial.
            if (QueryUpgradeHistory(options.filter, &attempts, &cause) != 0) {
                std::fprintf(stderr, "pelmo-cli: %s\n", cause.c_str());
                status = kExitFailed;
            }
            const std::vector<BenchFigures> figures = ComputeStationFigures(attempts, options.by);
            const std::string out = options.json  ? StationFiguresJson(figures, options.by) + "\n"
                                    : options.csv ? StationFiguresCsv(figures, options.by)
                                                  : StationFiguresText(figures, options.by);
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
            return status;
        });
}

}  // namespace

void AddStatsCommand(CommandLine& commandLine) {
    auto options = std::make_shared<StatsOptions>();
    CLI::App* app = commandLine.AddCommand(
        "stats",
        "Station figures of the history: attempts, first-pass yield, failures by code, median "
        "time per stage, upgrades per hour, for each bench",
        [options] { return Stats(*options); });
    AddSinceOption(app, &options->filter.tSinceMs);
    app->add_option_function<std::string>(
           "--by",
           [options](const std::string& text) {
               if (!ParseFiguresBy(text, &options->by)) {
                   throw CLI::ValidationError("--by",
                                              "'" + text + "' is not position, code, model or day");
               }
           },
           "The figures of each position, code, model (commercial reference) or day too")
        ->option_text("position|code|model|day");
    CLI::Option* json = app->add_flag("--json", options->json, "As JSON");
    CLI::Option* csv = app->add_flag("--csv", options->csv, "As CSV");
    json->excludes(csv);
}

}  // namespace pelmo::cli
