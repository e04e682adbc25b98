#include "cli/serve_options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <CLI/CLI.hpp>

#include "cli/command_line.h"

#include "core/settings/installation_settings.h"

namespace pelmo::cli {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Why `count` handsets are more than this bench serves at once.
std::string AboveMaxHandsets(int64_t count) {
    const InstallationSettings& install = TheInstallation();
    // A MaxHandsets that was refused is the thing to mend.
    if (!install.strProblem.empty()) return install.strProblem;
    const std::string file = install.strFile.empty() ? "pelmo-install.ini" : install.strFile;
    return std::to_string(count) +
           " handsets are more than this bench serves at once: " + "MaxHandsets in " + file +
           " is " + std::to_string(install.nMaxHandsets) + " (it may be set up to " +
           std::to_string(kMaxHandsetsLimit) + ")";
}

}  // namespace

// The whole text must match after lowercasing; blanks are not trimmed. The numbers typed count
// from 1, the positions from 0, so "2" gives 1.
std::optional<int> ParseServerPosition(const std::string& text) {
    const std::string t = Lower(text);
    if (t == "1" || t == "shanghai" || t == "shanghai server") return 0;
    if (t == "2" || t == "france" || t == "france server") return 1;
    return std::nullopt;
}

std::optional<std::vector<uint16_t>> ParsePortList(const std::string& text, int maxPorts) {
    std::vector<uint16_t> ports;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.size() > 3 && Lower(item.substr(0, 3)) == "com") item = item.substr(3);
        std::optional<int64_t> port = ParseDecimal(item, 1, 255);
        if (!port) return std::nullopt;
        if (std::find(ports.begin(), ports.end(), *port) != ports.end()) return std::nullopt;
        ports.push_back(static_cast<uint16_t>(*port));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (ports.empty() || ports.size() > static_cast<size_t>(maxPorts)) return std::nullopt;
    return ports;
}

void AddServeOptions(CLI::App* app, ServeOptions* o) {
    auto invalid = [](const char* option, const std::string& why) {
        return CLI::ValidationError(option, why);
    };
    app->add_option_function<std::string>(
           "--server",
           [o, invalid](const std::string& v) {
               o->serverPosition = ParseServerPosition(v);
               if (!o->serverPosition) {
                   throw invalid(
                       "--server",
                       "unknown server '" + v + "' (1, 2, \"Shanghai Server\", \"France Server\")");
               }
           },
           "Server to log in to: 1 or \"Shanghai Server\", 2 or \"France Server\" (default: the "
           "one the settings file preselects)")
        ->option_text("1|2|NAME");
    app->add_option_function<std::string>(
           "--user",
           [o, invalid](const std::string& v) {
               if (v.empty()) throw invalid("--user", "needs a name");
               o->userName = v;
           },
           "User name to log in with (default: UserName of the settings file); the password "
           "comes from PELMO_PASSWORD or is asked on the terminal")
        ->option_text("NAME");
    CLI::Option* handsets =
        app->add_option_function<std::string>(
               "--handsets",
               [o, invalid](const std::string& v) {
                   const int most = TheInstallation().nMaxHandsets;
                   std::optional<int64_t> count = ParseDecimal(v, 1, kMaxHandsetsLimit);
                   if (!count) {
                       throw invalid("--handsets", "takes a decimal number from 1 to " +
                                                       std::to_string(most) + ", not '" + v + "'");
                   }
                   if (*count > most) throw invalid("--handsets", AboveMaxHandsets(*count));
                   o->handsetCount = static_cast<int>(*count);
               },
               "Serve N handsets (1 to MaxHandsets of the installation settings, 8 unless "
               "set) one after the other, each lane on the port its handset arrives on "
               "(default 1)")
            ->option_text("N");
    CLI::Option* ports =
        app->add_option_function<std::string>(
               "--ports",
               [o, invalid](const std::string& v) {
                   const int most = TheInstallation().nMaxHandsets;
                   std::optional<std::vector<uint16_t>> list = ParsePortList(v, kMaxHandsetsLimit);
                   if (!list) {
                       throw invalid("--ports", "takes one to " + std::to_string(most) +
                                                    " distinct ports such as COM5,COM7");
                   }
                   if (list->size() > static_cast<size_t>(most)) {
                       throw invalid("--ports",
                                     AboveMaxHandsets(static_cast<int64_t>(list->size())));
                   }
                   o->ports = *list;
               },
               "Serve these known ports at once, one lane each: COM5,COM7 or 5,7 (not with "
               "--handsets)")
            ->option_text("LIST");
    handsets->excludes(ports);
    app->add_flag("--no-fota", o->noFota,
                  "Take versions and images from the upgrade server's local package instead of "
                  "the FOTA server");
    app->add_flag("--emergency", o->emergency,
                  "Emergency download mode: wait for the handset's emergency boot-ROM port (USB "
                  "product 0003) instead of its boot-ROM port (2000), for a handset that no "
                  "longer starts");
    app->add_flag("--no-format-fat", o->noFormatFat,
                  "Keep the FAT (user data) area instead of formatting it; only for models where "
                  "formatting it is optional");
    app->add_option_function<std::string>(
           "--new-cu-ref",
           [o, invalid](const std::string& v) {
               if (v.empty()) throw invalid("--new-cu-ref", "needs a commercial reference");
               o->newCuRef = v;
           },
           "Change the handset's commercial reference to REF: it must begin with the model's "
           "code and the IMEI must be authorized for it")
        ->option_text("REF");
    app->add_option_function<std::string>(
           "--rooted", [o](const std::string& v) { o->continueRooted = v == "continue"; },
           "Answer to \"The phone is rooted, Do you want to continue to download?\": continue "
           "downloads anyway, stop ends the lane (default stop)")
        ->option_text("continue|stop")
        ->check(CLI::IsMember({"continue", "stop"}));
    CLI::Option* json = app->add_flag(
        "--json", o->json,
        "Print the report as one JSON document on standard output, also when the run cannot "
        "start; the live lines go to standard error");
    CLI::Option* events = app->add_flag(
        "--events", o->events,
        "Print a JSON line on standard output for every change of a lane (stage, progress, "
        "speed), then one with the report; the live lines go to standard error");
    json->excludes(events);
    RefusePasswordOption(app);
}

}  // namespace pelmo::cli
