// pelmo-pack: builds local packages and decodes the files the tool reads
// and writes.
#include <iostream>
#include <string>
#include <vector>

#include "sim/pack/pack_command.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = pelmo::pack::RunPackCommand(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
