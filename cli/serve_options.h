// Command line of "pelmo-cli upgrade" and "pelmo-cli get-version".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace pelmo::cli {

enum class ServeCommand { kUpgrade, kGetVersion };

struct ServeOptions {
    ServeCommand command = ServeCommand::kUpgrade;
    // Server position 0 or 1; unset: the one the settings file preselects.
    std::optional<int> serverPosition;
    std::optional<std::string> userName;
    // Handsets served on "New" rows, one after the other (1..MaxHandsets)...
    int handsetCount = 1;
    // ...or these known COM ports, one lane each.
    std::vector<uint16_t> ports;
    bool noFota = false;
    bool emergency = false;
    bool noFormatFat = false;
    std::optional<std::string> newCuRef;
    bool continueRooted = false;
    bool json = false;
    bool events = false;
};

// Declares the options of both commands on `app`, each writing `options`
// as it is parsed; a "--password" is refused with the way to pass it instead,
// and more handsets than the installed MaxHandsets (TheInstallation(), read
// before the command line) with the setting's name and file.
void AddServeOptions(CLI::App* app, ServeOptions* options);

// "1", "2", or a server's name ("Shanghai Server", "shanghai", "France
// Server", "france"; case-insensitive) -> position 0 or 1.
std::optional<int> ParseServerPosition(const std::string& text);

// "COM5,COM7" or "5,7": one to `maxPorts` distinct numbers 1..255.
std::optional<std::vector<uint16_t>> ParsePortList(const std::string& text, int maxPorts);

}  // namespace pelmo::cli
