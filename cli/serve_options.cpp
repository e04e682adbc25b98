#include "cli/serve_options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/page/slot_table.h"

namespace pelmo::cli {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<int> ParseSmallNumber(const std::string& text, int low, int high) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

const char* ServeUsage() {
    return "usage: pelmo-cli upgrade|get-version [--server 1|2|NAME] [--user NAME]\n"
           "                 [--handsets N | --ports COM5,COM7] [--no-fota] [--emergency]\n"
           "                 [--no-format-fat] [--new-cu-ref REF] [--rooted continue|stop]\n"
           "                 [--json]\n"
           "The password comes from PELMO_PASSWORD or is read from the terminal.\n";
}

std::optional<int> ParseServerPosition(const std::string& text) {
    const std::string t = Lower(text);
    if (t == "1" || t == "shanghai" || t == "shanghai server") return 0;
    if (t == "2" || t == "france" || t == "france server") return 1;
    return std::nullopt;
}

std::optional<std::vector<uint16_t>> ParsePortList(const std::string& text) {
    std::vector<uint16_t> ports;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.size() > 3 && Lower(item.substr(0, 3)) == "com") item = item.substr(3);
        std::optional<int> port = ParseSmallNumber(item, 1, 255);
        if (!port) return std::nullopt;
        if (std::find(ports.begin(), ports.end(), *port) != ports.end()) return std::nullopt;
        ports.push_back(static_cast<uint16_t>(*port));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (ports.empty() || ports.size() > static_cast<size_t>(kSlotCount)) return std::nullopt;
    return ports;
}

bool ParseServeOptions(ServeCommand command, int argc, char** argv, ServeOptions* options,
                       std::string* error) {
    ServeOptions o;
    o.command = command;
    bool handsetsGiven = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--server") {
            if (!value(&v)) return false;
            o.serverPosition = ParseServerPosition(v);
            if (!o.serverPosition) {
                *error =
                    "unknown server '" + v + "' (1, 2, \"Shanghai Server\", \"France Server\")";
                return false;
            }
        } else if (arg == "--user") {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = "--user needs a name";
                return false;
            }
            o.userName = v;
        } else if (arg == "--handsets") {
            if (!value(&v)) return false;
            std::optional<int> n = ParseSmallNumber(v, 1, kSlotCount);
            if (!n) {
                *error = "--handsets takes a number from 1 to 8";
                return false;
            }
            o.handsetCount = *n;
            handsetsGiven = true;
        } else if (arg == "--ports") {
            if (!value(&v)) return false;
            std::optional<std::vector<uint16_t>> ports = ParsePortList(v);
            if (!ports) {
                *error = "--ports takes one to eight distinct ports such as COM5,COM7";
                return false;
            }
            o.ports = *ports;
        } else if (arg == "--no-fota") {
            o.noFota = true;
        } else if (arg == "--emergency") {
            o.emergency = true;
        } else if (arg == "--no-format-fat") {
            o.noFormatFat = true;
        } else if (arg == "--new-cu-ref") {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = "--new-cu-ref needs a commercial reference";
                return false;
            }
            o.newCuRef = v;
        } else if (arg == "--rooted") {
            if (!value(&v)) return false;
            if (v == "continue") {
                o.continueRooted = true;
            } else if (v == "stop") {
                o.continueRooted = false;
            } else {
                *error = "--rooted takes continue or stop";
                return false;
            }
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            *error =
                "the password is never taken from the command line: set PELMO_PASSWORD or "
                "type it when asked";
            return false;
        } else {
            *error = "unknown argument '" + arg + "'";
            return false;
        }
    }
    if (handsetsGiven && !o.ports.empty()) {
        *error = "--handsets and --ports exclude each other";
        return false;
    }
    *options = o;
    return true;
}

}  // namespace pelmo::cli
