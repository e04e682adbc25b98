#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/command_line.h"
#include "cli/manual_entries.h"

#include "cli/commands.h"
#include "core/messages/status_message.h"
#include "core/platform_api/platform.h"
#include "platform/flashlib/serial_flash_library.h"

namespace pelmo::cli {

std::optional<int32_t> ParseStatusCode(const std::string& text) {
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 0);
    if (errno != 0 || end == begin || *end != '\0') return std::nullopt;
    // Leading zeros would otherwise read as octal: "010" is ten to a person.
    if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') {
        value = std::strtoll(begin, &end, 10);
        if (*end != '\0') return std::nullopt;
    }
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

namespace {

int Explain(int32_t code) {
    // Library texts come from the flash library itself, as in a lane.
    flashlib::SerialFlashLibrary flash{flashlib::SerialFlashLibraryConfig{}};
    Platform platform = ThePlatform();
    platform.flash = &flash;
    InstallPlatform(platform);
    std::printf("%s\n", GetStatusMessage(code).c_str());
    const std::optional<ManualEntry> entry = FindManualEntry(code);
    if (!entry) {
        std::fprintf(stderr, "pelmo-cli: the manual has no entry for code %d\n", code);
        return kExitFailed;
    }
    std::printf("What to do: %s\n", entry->whatToDo.c_str());
    return kExitOk;
}

}  // namespace

void AddExplainCommand(CommandLine& commandLine) {
    auto code = std::make_shared<int32_t>(0);
    CLI::App* app = commandLine.AddCommand(
        "explain", "Print the message of a status code and the manual's advice on it",
        [code] { return Explain(*code); });
    app->add_option_function<std::string>(
           "CODE",
           [code](const std::string& text) {
               std::optional<int32_t> parsed = ParseStatusCode(text);
               if (!parsed) {
                   throw CLI::ValidationError("CODE",
                                              "'" + text + "' is not a 32-bit integer status code");
               }
               *code = *parsed;
           },
           "The status code a lane ended with: decimal, or hexadecimal with 0x")
        ->required();
}

}  // namespace pelmo::cli
