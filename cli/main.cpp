// pelmo-cli: the command-line front end.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/serve_command.h"
#include "cli/serve_options.h"

namespace {

void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "usage: pelmo-cli COMMAND [ARGS]\n"
        "\n"
        "commands:\n"
        "  upgrade [OPTIONS]       log in and upgrade handsets\n"
        "  get-version [OPTIONS]   log in and show handsets' current and available versions\n"
        "  ports                   list the present handset ports and their USB identity\n"
        "  sessions list           list the software downloaded from the FOTA server\n"
        "  sessions delete CU VERSION\n"
        "                          delete one downloaded software\n"
        "  explain CODE            print the message of a status code\n"
        "  verify-package [--root ROOT] [--key PUBLIC_KEY]\n"
        "                          check the local package against its signed manifest\n"
        "\n");
    std::fputs(pelmo::cli::ServeUsage(), out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "explain") return pelmo::cli::RunExplain(argc - 2, argv + 2);
    if (command == "upgrade") return pelmo::cli::RunUpgrade(argc - 2, argv + 2);
    if (command == "get-version") return pelmo::cli::RunGetVersion(argc - 2, argv + 2);
    if (command == "ports") return pelmo::cli::RunPorts(argc - 2, argv + 2);
    if (command == "sessions") return pelmo::cli::RunSessions(argc - 2, argv + 2);
    if (command == "verify-package") return pelmo::cli::RunVerifyPackage(argc - 2, argv + 2);
    if (command == "help" || command == "--help" || command == "-h") {
        PrintUsage(stdout);
        return 0;
    }
    std::fprintf(stderr, "pelmo-cli: unknown command '%s'\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}
