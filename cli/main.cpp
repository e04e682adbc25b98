// pelmo-cli: the command-line front end.
#include <cstdio>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "platform/assembly/standard_platform.h"
#include "platform/os/linux_os_services.h"

int main(int argc, char** argv) {
    // Read before the command line: --handsets and --ports are checked
    // against the bench's MaxHandsets. A file that cannot be used is
    // reported by the command that needs it.
    {
        pelmo::LinuxOsServices bootstrapOs(pelmo::OsConfig{});
        pelmo::LoadAndInstallInstallation(bootstrapOs.GetExecutablePath());
    }
    pelmo::cli::CommandLine commandLine;
    pelmo::cli::AddCommands(commandLine);
    return commandLine.Run(argc, argv, stdout, stderr);
}
