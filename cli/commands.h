// The commands of pelmo-cli. Each Add...Command declares its command, its
// options and its action on the command line (see command_line.h); a new
// command gets its own Add function here and one line in AddCommands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmo {
struct AttemptRecord;
struct InstallationSettings;
class UpgradeHistory;
}  // namespace pelmo

namespace CLI {
class App;
}

namespace pelmo::cli {

class CommandLine;

// Every command, in the order the help lists them.
void AddCommands(CommandLine& commandLine);

void AddServeCommands(CommandLine& commandLine);  // upgrade, get-version
void AddPortsCommand(CommandLine& commandLine);
void AddSessionsCommand(CommandLine& commandLine);
void AddExplainCommand(CommandLine& commandLine);
void AddHistoryCommand(CommandLine& commandLine);
void AddVerifyPackageCommand(CommandLine& commandLine);
void AddDoctorCommand(CommandLine& commandLine);
void AddPositionsCommand(CommandLine& commandLine);
void AddStatsCommand(CommandLine& commandLine);

// Why the installation settings file (pelmo-install.ini) of `install`
// cannot serve a command that needs it: it is missing or cannot be read,
// with the system's reason, or a setting in it is refused (strProblem).
// Empty when it can be used.
std::string InstallationFileProblem(const InstallationSettings& install);

// Runs `answer` over this installation's upgrade history, opened (with the
// attempts it found interrupted) and installed for the command, for the
// commands that read it (history, stats); returns what `answer` returns.
// Without a usable installation settings file or history it says why on
// stderr, and with `json` as an error document on stdout too, and returns
// kExitUnusable: an answer from some other history would look true.
int WithInstallationHistory(
    bool json,
    const std::function<int(UpgradeHistory&, const std::vector<AttemptRecord>&)>& answer);

// The --since DATE option of the commands that read the history: a local
// date and time, into *sinceMs (milliseconds since the epoch).
void AddSinceOption(CLI::App* app, int64_t* sinceMs);

// A status code as the technician types it: a signed 32-bit decimal.
// Nothing else, no trailing characters.
std::optional<int32_t> ParseStatusCode(const std::string& text);

}  // namespace pelmo::cli
