// The commands of pelmo-cli. Each takes the arguments after its own name
// and returns the process exit status (0 done, 1 failed, 2 bad usage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmo::cli {

int RunExplain(int argc, char** argv);
int RunPorts(int argc, char** argv);
int RunSessions(int argc, char** argv);
int RunVerifyPackage(int argc, char** argv);

// A status code as the technician types it: a signed 32-bit decimal, or
// hexadecimal with "0x". Nothing else, no trailing characters.
std::optional<int32_t> ParseStatusCode(const std::string& text);

}  // namespace pelmo::cli
