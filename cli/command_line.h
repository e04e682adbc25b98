// pelmo-cli's command line: the commands, their options and help, parsed by
// CLI11, and the exit statuses every command keeps to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/settings/ini_file.h"

namespace pelmo::cli {

// What pelmo-cli exits with; scripts branch on these.
enum ExitStatus : int {
    kExitOk = 0,             // every lane (or the command) succeeded
    kExitFailed = 1,         // a lane failed or was stopped, or the command failed
    kExitUsage = 2,          // the command line is wrong
    kExitLoginRefused = 3,   // the server refused the login
    kExitUnusable = 4,       // the installation or its configuration cannot be used
    kExitInterrupted = 130,  // SIGINT or SIGTERM ended the run
};

// The action of a command: runs once its options are parsed and returns
// the exit status.
using CommandAction = std::function<int()>;

class CommandLine {
  public:
    CommandLine();

    // Adds command `name` to pelmo-cli. Declare its options on the returned
    // subcommand, binding them to state that `action` reads (a shared_ptr
    // the lambda holds, for instance). A command with commands of its own
    // ("sessions list") adds them with AddSubcommand and no action here.
    CLI::App* AddCommand(const std::string& name, const std::string& description,
                         CommandAction action = nullptr);
    CLI::App* AddSubcommand(CLI::App* parent, const std::string& name,
                            const std::string& description, CommandAction action);

    // Parses `argv` and runs the chosen command. Help (--help, -h, "help
    // COMMAND") goes to `out` with 0; --version to `out` with 0; a usage
    // error is one line and the command's usage on `err`, with kExitUsage.
    int Run(int argc, const char* const* argv, FILE* out, FILE* err);

    CLI::App& Root() { return m_root; }

  private:
    int Help(const std::vector<std::string>& words, FILE* out, FILE* err);
    int UsageError(const std::string& message, const CLI::App* app, FILE* out, FILE* err);
    // The first word of `argv` before any command that is neither an option
    // of pelmo-cli itself nor a command, named with the nearest command;
    // empty when there is none.
    std::string RootProblem(int argc, const char* const* argv) const;
    // "pelmo-cli sessions delete" for the innermost of `app`'s parents.
    static std::string FullName(const CLI::App* app);
    std::string Usage(const CLI::App* app) const;

    std::shared_ptr<CLI::Formatter> m_formatter;
    CLI::App m_root;
    std::map<const CLI::App*, CommandAction> m_actions;
    std::vector<std::string> m_helpWords;
    // The command line asked for JSON on standard output (--json, --events).
    bool m_bJson = false;
    bool m_bEvents = false;
};

// Version of the JSON documents pelmo-cli prints (the report, the event
// lines, --version --json): a new field keeps it, a changed or removed one
// raises it. 2: an event's "stage" names the lane's stage as the history
// does; the status text moved to "status".
constexpr int kReportSchemaVersion = 2;

// {"error": {"code": "usage", "message": "..."}} on one line: what a run
// with --json prints when it cannot start.
std::string ErrorJson(const std::string& code, const std::string& message);
// {"type": "error", "seq": 0, "time": ..., "error": {...}}: the same as the
// one event line of a run with --events.
std::string ErrorEventJson(uint64_t seq, int64_t now, const std::string& code,
                           const std::string& message);
// "2026-12-18T19:11:43Z"; empty for 0.
std::string IsoTime(int64_t seconds);

// "pelmo-cli (Pelmo) 1.0.1.7" and what GNU's --version adds to it.
std::string VersionText();
// The build's four-field version, "1.0.1.7".
std::string ToolVersion();
// The day pelmo-cli was built, "2026-12-18".
std::string ToolBuildDate();
// What --version --json prints: {"tool", "version", "build" (the build's
// date), "schemaVersion" (of the JSON report)}.
std::string VersionJson();

// Every number pelmo-cli takes is read with ParseDecimal
// (core/settings/ini_file.h).
using pelmo::ParseDecimal;

// Adds an option (a positional argument for a NAME without dashes) that
// takes a number through ParseDecimal, within [low, high], into *target;
// anything else is a usage error naming the value given.
CLI::Option* AddDecimalOption(CLI::App* app, const std::string& name, int* target, int low,
                              int high, const std::string& description);

// Adds an option that refuses a password on the command line, whatever its
// value, with the ways to give one instead.
void RefusePasswordOption(CLI::App* app);

}  // namespace pelmo::cli
