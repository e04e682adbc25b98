// pelmo-cli: the command-line front end.
#include <cstdio>

#include "cli/command_line.h"
#include "cli/commands.h"

// Commands are registered before Run sees argv, and its result is the exit status.
int main(int argc, char** argv) {
    pelmo::cli::CommandLine commandLine;
    pelmo::cli::AddCommands(commandLine);
    return commandLine.Run(argc, argv, stdout, stderr);
}
