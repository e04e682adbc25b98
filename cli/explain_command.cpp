#include <cstdio>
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

std::optional<int32_t> ParseStatusCode(const std::string& text) {
    const std::optional<int64_t> value = ParseDecimal(text, std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<int32_t>(*value);
}

namespace {

int Explain(int32_t code, bool json) {
    // Library texts come from the flash library itself, as in a lane.
    flashlib::SerialFlashLibrary flash{flashlib::SerialFlashLibraryConfig{}};
    Platform platform = ThePlatform();
    platform.flash = &flash;
    InstallPlatform(platform);
    const std::optional<ManualEntry> entry = FindManualEntry(code);
    const std::string suffix = "(Error code = " + std::to_string(code) + ")";
    std::string message = GetStatusMessage(code);
    // The bare suffix is what a code without a text gets: no message.
    if (message == suffix && entry && !entry->message.empty()) message = entry->message;
    if (message == suffix) {
        const std::string why = "the tool has no message for code " + std::to_string(code);
        if (json) std::printf("%s\n", ErrorJson("no-message", why).c_str());
        std::fprintf(stderr, "pelmo-cli: %s\n", why.c_str());
        return kExitFailed;
    }
    if (json) {
        nlohmann::ordered_json doc{{"code", code}, {"message", message}, {"whatToDo", nullptr}};
        if (entry) doc["whatToDo"] = entry->whatToDo;
        std::printf("%s\n",
                    doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else if (entry) {
        std::printf("%s\nWhat to do: %s\n", message.c_str(), entry->whatToDo.c_str());
    } else {
        std::printf("%s\n", message.c_str());
    }
    return kExitOk;
}

}  // namespace

void AddExplainCommand(CommandLine& commandLine) {
    auto code = std::make_shared<int32_t>(0);
    auto json = std::make_shared<bool>(false);
    CLI::App* app = commandLine.AddCommand(
        "explain", "Print the message of a status code and the manual's advice on it",
        [code, json] { return Explain(*code, *json); });
    app->add_flag("--json", *json,
                  "Print one JSON document: {code, message, whatToDo (null where the manual "
                  "has no entry)}, or the error document when the code has no message");
    app->add_option_function<std::string>(
           "CODE",
           [code](const std::string& text) {
               std::optional<int32_t> parsed = ParseStatusCode(text);
               if (!parsed) {
                   throw CLI::ValidationError("CODE",
                                              "'" + text + "' is not a decimal 32-bit status code");
               }
               *code = *parsed;
           },
           "The status code a lane ended with, in decimal")
        ->required();
}

}  // namespace pelmo::cli
