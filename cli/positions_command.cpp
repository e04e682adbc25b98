// "pelmo-cli positions": the bench's positions, learnt by plugging a
// handset into each in turn, listed, relabelled and forgotten.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli_prompt.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/lane_board.h"
#include "core/lane/product_table.h"
#include "core/messages/printable_text.h"
#include "core/network/fota_signing.h"
#include "core/page/load_settings.h"
#include "core/page/page_controller.h"
#include "core/platform_api/platform.h"
#include "core/ports/bench_positions.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "core/stages/position_learning.h"
#include "platform/assembly/standard_platform.h"
#include "platform/os/linux_os_services.h"

namespace pelmo::cli {

namespace {

struct PositionsOptions {
    bool json = false;
    // learn
    int count = 0;
    int position = 0;
    bool add = false;
    std::string label;
    // relabel, forget
    int number = 0;
};

int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "pelmo-cli: %s\n", message.c_str());
    return status;
}

// Why `label` cannot be a position's label, naming it; empty when it can.
std::string LabelProblem(const std::string& label) {
    std::string why;
    if (ValidPositionLabel(label, &why)) return std::string();
    return why + " (\"" + PrintableText(label) + "\")";
}

// The positions file of this installation, read; false (and the reason
// printed) when it exists but cannot be read: nothing is written over it.
bool LoadPositions(std::string* path, BenchPositions* positions) {
    LinuxOsServices os(OsConfig{});
    *path = LoadAndInstallInstallation(os.GetExecutablePath()).strBenchPositions;
    std::string error;
    if (LoadBenchPositionsFile(*path, positions, &error)) return true;
    Fail(kExitUnusable, "bench positions: " + error);
    return false;
}

bool Save(const std::string& path, const BenchPositions& positions) {
    std::string error;
    if (SaveBenchPositionsFile(path, positions, &error)) return true;
    Fail(kExitFailed, "bench positions not saved: " + error);
    return false;
}

std::string LocationsText(const BenchPosition& p) {
    std::string text;
    for (const std::string& l : p.locations) text += (text.empty() ? "" : " ") + l;
    return text.empty() ? "-" : text;
}

int List(const PositionsOptions& options) {
    std::string path;
    BenchPositions positions;
    if (!LoadPositions(&path, &positions)) return kExitUnusable;
    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const BenchPosition& p : positions.positions) {
            list.push_back(
                {{"number", p.nNumber}, {"label", p.strLabel}, {"locations", p.locations}});
        }
        const nlohmann::ordered_json doc = {{"file", path}, {"positions", list}};
        std::printf("%s\n", doc.dump(2).c_str());
        return kExitOk;
    }
    if (positions.Empty()) {
        std::printf("No bench positions in %s: learn them with 'pelmo-cli positions learn'.\n",
                    path.c_str());
        return kExitOk;
    }
    std::printf("%-9s %-24s %s\n", "POSITION", "LABEL", "LOCATIONS");
    for (const BenchPosition& p : positions.positions) {
        std::printf("%-9d %-24s %s\n", p.nNumber, p.strLabel.empty() ? "-" : p.strLabel.c_str(),
                    LocationsText(p).c_str());
    }
    return kExitOk;
}

int Relabel(const PositionsOptions& options) {
    if (std::string why = LabelProblem(options.label); !why.empty()) {
        return Fail(kExitUsage, why);
    }
    std::string path;
    BenchPositions positions;
    if (!LoadPositions(&path, &positions)) return kExitUnusable;
    if (!positions.Relabel(options.number, options.label)) {
        return Fail(kExitFailed, "there is no position " + std::to_string(options.number));
    }
    return Save(path, positions) ? kExitOk : kExitFailed;
}

int Forget(const PositionsOptions& options) {
    std::string path;
    BenchPositions positions;
    if (!LoadPositions(&path, &positions)) return kExitUnusable;
    if (!positions.Forget(options.number)) {
        return Fail(kExitFailed, "there is no position " + std::to_string(options.number));
    }
    return Save(path, positions) ? kExitOk : kExitFailed;
}

int Learn(const PositionsOptions& options) {
    if (std::string why = LabelProblem(options.label); !why.empty()) {
        return Fail(kExitUsage, why);
    }
    if ((options.count > 0) == (options.position > 0)) {
        return Fail(kExitUsage, "give --count N (positions 1 to N) or --position N");
    }
    if (!options.label.empty() && options.position == 0) {
        return Fail(kExitUsage, "--label names one position: give it with --position");
    }
    LinuxOsServices bootstrapOs(OsConfig{});
    const InstallationSettings install =
        LoadAndInstallInstallation(bootstrapOs.GetExecutablePath());
    BenchPositions positions;
    std::string why;
    if (!LoadBenchPositionsFile(install.strBenchPositions, &positions, &why)) {
        return Fail(kExitUnusable, "bench positions: " + why);
    }

    CliPrompt prompt(stderr, false);
    StandardPlatform platform(install, &prompt);
    if (!platform.RegistryProblem().empty()) return Fail(kExitUnusable, platform.RegistryProblem());
    InstallPlatform(platform.platform());
    struct Cleanup {
        ~Cleanup() { InstallPlatform(Platform{}); }
    } cleanup;
    LoadSettings(ToolFotaCallbacks());
    InstallProductTable();
    // The page's handles, authentication and DA files: what a connect needs.
    LaneBoard board(stderr, false);
    PageServices services;
    PageController page(board, services);
    page.OnInitDialog();

    const int first = options.position > 0 ? options.position : 1;
    const int last = options.position > 0 ? options.position : options.count;
    InterruptGuard interrupts;
    int status = kExitOk;
    for (int number = first; number <= last && status == kExitOk; ++number) {
        const std::string name = PositionName(
            number, options.position > 0 && !options.label.empty() ? options.label
                    : positions.Find(number) != nullptr ? positions.Find(number)->strLabel
                                                        : std::string());
        LearnedPlaces places;
        std::string failure;
        int code = 0;
        std::atomic<bool> done{false};
        std::thread learner([&] {
            code = LearnPositionPlaces(&places, &failure, [&](const std::string& text) {
                std::fprintf(stdout, "%s: %s\n", name.c_str(), text.c_str());
                std::fflush(stdout);
            });
            done = true;
        });
        while (!done) {
            if (interrupts.TakeSignals() > 0) StopPositionLearning();
            interrupts.Wait(100);
        }
        learner.join();
        if (code != 0) {
            status = Fail(code == 10002 ? kExitInterrupted : kExitFailed,
                          name + " not learnt: " + failure);
            break;
        }
        positions.Learn(number, places.Locations(), options.add);
        if (options.position > 0 && !options.label.empty()) {
            positions.Relabel(number, options.label);
        }
        // Saved after each position: an interrupted round keeps what it learnt.
        if (!Save(install.strBenchPositions, positions)) {
            status = kExitFailed;
            break;
        }
        std::printf("%s learnt: %s\n", name.c_str(),
                    LocationsText(*positions.Find(number)).c_str());
        std::fflush(stdout);
    }
    ShutDownPage();
    return status;
}

}  // namespace

void AddPositionsCommand(CommandLine& commandLine) {
    auto options = std::make_shared<PositionsOptions>();
    CLI::App* app =
        commandLine.AddCommand("positions", "List the bench's positions and their USB locations",
                               [options] { return List(*options); });
    app->add_flag("--json", options->json, "As JSON");

    CLI::App* learn = commandLine.AddSubcommand(
        app, "learn",
        "Learn positions by plugging a switched-off handset into each in turn; nothing is "
        "written to it",
        [options] { return Learn(*options); });
    CLI::Option* count = AddDecimalOption(learn, "--count", &options->count, 1, kMaxPositionNumber,
                                          "Learn positions 1 to N")
                             ->option_text("N");
    CLI::Option* one = AddDecimalOption(learn, "--position", &options->position, 1,
                                        kMaxPositionNumber, "Learn position N only")
                           ->option_text("N");
    count->excludes(one);
    learn->add_flag("--add", options->add,
                    "Keep the locations a position has and add the new ones (the other path of "
                    "a hub)");
    learn->add_option("--label", options->label, "The label of the position learnt")
        ->option_text("TEXT");

    CLI::App* relabel = commandLine.AddSubcommand(app, "relabel", "Give a position a label",
                                                  [options] { return Relabel(*options); });
    AddDecimalOption(relabel, "POSITION", &options->number, 1, kMaxPositionNumber,
                     "The position's number")
        ->required();
    relabel->add_option("LABEL", options->label, "The label; empty removes it")->required();

    CLI::App* forget = commandLine.AddSubcommand(app, "forget", "Forget a position",
                                                 [options] { return Forget(*options); });
    AddDecimalOption(forget, "POSITION", &options->number, 1, kMaxPositionNumber,
                     "The position's number")
        ->required();
}

}  // namespace pelmo::cli
