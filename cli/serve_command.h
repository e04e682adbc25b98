// "pelmo-cli upgrade" and "pelmo-cli get-version": log in, then serve
// handsets on the page as a technician does, and report every lane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::cli {

// What one lane ended with.
struct LaneReport {
    int slot = 0;
    int port = 0;
    std::string cuRef;
    std::string originalVersion;
    std::string availableVersion;
    std::string status;   // the row's last status text
    std::string message;  // the lane's final box text, or why there was none
    bool succeeded = false;
    bool stopped = false;
    int64_t elapsedSeconds = 0;
    bool recordWritten = false;  // Upgrade: the lane's NCK record is on disk
};

// One line per lane: "COM5 succeeded: [COM5] Upgrade finished".
std::string ReportLine(const LaneReport& report);
// {"command": ..., "succeeded": ..., "lanes": [...]}.
std::string ReportJson(const std::string& command, const std::vector<LaneReport>& reports);

}  // namespace pelmo::cli
