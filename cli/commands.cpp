#include "cli/commands.h"

#include "cli/command_line.h"

namespace pelmo::cli {

void AddCommands(CommandLine& commandLine) {
    AddServeCommands(commandLine);
    AddPortsCommand(commandLine);
    AddSessionsCommand(commandLine);
    AddExplainCommand(commandLine);
    AddHistoryCommand(commandLine);
    AddStatsCommand(commandLine);
    AddVerifyPackageCommand(commandLine);
    AddDoctorCommand(commandLine);
    AddPositionsCommand(commandLine);
}

}  // namespace pelmo::cli
