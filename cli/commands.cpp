#include "cli/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/command_line.h"
#include "core/settings/installation_settings.h"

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

std::string InstallationFileProblem(const InstallationSettings& install) {
    const std::string file = install.strFile.empty() ? "pelmo-install.ini" : install.strFile;
    const std::string problem = "the installation settings file " + file + " cannot be read: ";
    if (install.strFile.empty()) return problem + "no path for it";
    // Read, not only looked at: a folder in its place opens but gives nothing.
    const int fd = ::open(install.strFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return problem + std::strerror(errno);
    char byte = 0;
    const bool read = ::read(fd, &byte, 1) >= 0;
    const int error = errno;
    ::close(fd);
    if (!read) return problem + std::strerror(error);
    return install.strProblem;
}

}  // namespace pelmo::cli
