/*
 * Turns a status code typed by a person into its message and the manual's advice, as two lines of
 * text or one JSON document. While the command line is parsed, the CODE callback converts the text
 * and stores the number in shared state, from which the command body later reads it. The manual is
 * consulted first, and a code without an entry ends there with a failure status. Only then is a
 * platform with the flash library installed, which has to happen before the message is asked for.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/manual_entries.h"

#include "cli/commands.h"
#include "core/messages/status_message.h"
#include "core/platform_api/platform.h"
#include "platform/flashlib/serial_flash_library.h"

namespace pelmo::cli {

// Accepts the whole text or nothing. Blanks are refused up front because strtoll would silently
// skip leading ones.
std::optional<int32_t> ParseStatusCode(const std::string& text) {
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose, so "0x10" gives 16 and "16" gives 16. The end pointer must
    // reach the terminator, which refuses "12ab", and errno catches values too large for long
    // long.
    long long value = std::strtoll(begin, &end, 0);
    if (errno != 0 || end == begin || *end != '\0') return std::nullopt;
    // Leading zeros would otherwise read as octal: "010" is ten to a person.
    if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') {
        value = std::strtoll(begin, &end, 10);
        if (*end != '\0') return std::nullopt;
    }
    // Hexadecimal is held to the signed range too: 0xFFFFFFFF is 4294967295 here and is refused,
    // while -1 is accepted.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

namespace {

int Explain(int32_t code, bool json) {
    const std::optional<ManualEntry> entry = FindManualEntry(code);
    if (!entry) {
        // Not the bare "(Error code = N)" a code without a text gets: that
        // is no entry.
        const std::string why = "the manual has no entry for code " + std::to_string(code);
        // With --json the error document goes to standard output and the readable line still goes
        // to standard error, so a script can parse the one without meeting the other.
        if (json) std::printf("%s\n", ErrorJson("no-entry", why).c_str());
        std::fprintf(stderr, "pelmo-cli: %s\n", why.c_str());
        return kExitFailed;
    }
    // Library texts come from the flash library itself, as in a lane.
    flashlib::SerialFlashLibrary flash{flashlib::SerialFlashLibraryConfig{}};
    Platform platform = ThePlatform();
    platform.flash = &flash;
    InstallPlatform(platform);
    const std::string message = GetStatusMessage(code);
    if (json) {
        // ordered_json keeps the keys in the order written, and the replace handler substitutes
        // invalid UTF-8 in a message where dump would otherwise throw.
        std::printf("%s\n",
                    nlohmann::ordered_json{
                        {"code", code}, {"message", message}, {"whatToDo", entry->whatToDo}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        .c_str());
    } else {
        std::printf("%s\nWhat to do: %s\n", message.c_str(), entry->whatToDo.c_str());
    }
    return kExitOk;
}

}  // namespace

void AddExplainCommand(CommandLine& commandLine) {
    // The callbacks run after this function has returned, so the values live in shared pointers
    // that the command's lambda holds by copy.
    auto code = std::make_shared<int32_t>(0);
    auto json = std::make_shared<bool>(false);
    CLI::App* app = commandLine.AddCommand(
        "explain", "Print the message of a status code and the manual's advice on it",
        [code, json] { return Explain(*code, *json); });
    app->add_flag("--json", *json,
                  "Print one JSON document: {code, message, whatToDo}, or the error document "
                  "when the manual has no entry for the code");
    app->add_option_function<std::string>(
           "CODE",
           [code](const std::string& text) {
               // Throwing from the callback makes a malformed code a parsing error, so Explain
               // only sees values that fit 32 bits.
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
