// What "pelmo-cli upgrade" and "get-version" tell a person or a script: a
// line per lane, one JSON document (--json), or a JSON line per lane state
// change (--events); and the one error document of a run that could not
// start. docs/cli.md describes both JSON formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/bench_positions.h"

namespace pelmo::cli {

// What one lane ended with.
struct LaneReport {
    int slot = 0;
    int port = 0;
    std::string cuRef;
    std::string imei;
    std::string originalVersion;
    std::string availableVersion;
    std::string status;   // the row's last status text
    std::string message;  // the lane's final box text, or why there was none
    bool succeeded = false;
    bool stopped = false;  // Stop (or the tool ending) ended it: not a failure
    // The status code the lane ended with (0 success); none when it did not end.
    std::optional<int32_t> code;
    // The image download: bytes written and average MB/s; none without one.
    std::optional<uint64_t> bytesWritten;
    std::optional<double> speed;
    int64_t startedAt = 0;  // wall-clock seconds; 0 when unknown
    int64_t endedAt = 0;
    int64_t elapsedSeconds = 0;
    bool recordWritten = false;  // upgrade: the lane's NCK record is on disk
    SlotPlace place;             // the bench position of the lane's handset
};

// "succeeded", "failed", "stopped" or, for a lane that never ended,
// "not started": the report's `state`, named as the history names it.
std::string LaneStateName(const LaneReport& report);
// One line per lane: "COM5 succeeded: [COM5] Upgrade finished".
std::string ReportLine(const LaneReport& report);
// {"schemaVersion":..., "toolVersion":..., "command":..., "succeeded":...,
// "totalSpeed":..., "lanes":[...]}, pretty-printed.
std::string ReportJson(const std::string& command, const std::vector<LaneReport>& reports);

// The state of a lane that an event line reports.
struct LaneState {
    int port = 0;
    std::string stage;            // the lane's stage, as the history names it
    std::string status;           // the row's status text
    int progress = 0;             // percent
    std::optional<double> speed;  // MB/s while it downloads
    std::optional<int64_t> secondsLeft;
    SlotPlace place;
    bool operator==(const LaneState&) const = default;
};

// Event lines of --events, each one JSON object on one line.
class EventStream {
  public:
    explicit EventStream(std::string command) : m_command(std::move(command)) {}
    // The first line: {"type":"start", "schemaVersion", "toolVersion", "command", "time"}.
    std::string Start(int64_t now);
    // {"type":"lane", "seq", "time", "lane", "port", "stage", "status", "progress", "speed",
    // "secondsLeft", "totalSpeed", "position"}; empty when the lane's state is as last
    // reported. `totalSpeed`: MB/s of every downloading lane together.
    std::string Lane(int64_t now, int lane, const LaneState& state,
                     std::optional<double> totalSpeed);
    // The last line: {"type":"end", "seq", "time", "report": the --json document}.
    std::string End(int64_t now, const std::vector<LaneReport>& reports);
    // {"type":"error", "seq", "time", "error": {...}} of a run that could not start.
    std::string Error(int64_t now, const std::string& code, const std::string& message);

  private:
    std::string m_command;
    uint64_t m_seq = 0;
    std::vector<std::optional<LaneState>> m_last;
};

}  // namespace pelmo::cli
