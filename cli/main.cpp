// pelmo-cli: the command-line front end.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"

namespace {

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: pelmo-cli COMMAND [ARGS]\n"
                 "\n"
                 "commands:\n"
                 "  explain CODE   print the message of a status code\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "explain") return pelmo::cli::RunExplain(argc - 2, argv + 2);
    if (command == "help" || command == "--help" || command == "-h") {
        PrintUsage(stdout);
        return 0;
    }
    std::fprintf(stderr, "pelmo-cli: unknown command '%s'\n", command.c_str());
    PrintUsage(stderr);
    return 2;
}
