#include "cli/serve_report.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "core/page/page_controller.h"

namespace pelmo::cli {

namespace {

// MB/s to two decimals, as the board shows them.
double Rounded(double megabytesPerSecond) {
    // For example, 12.346 becomes 1234.6, then 1235, then 12.35.
    return std::round(megabytesPerSecond * 100.0) / 100.0;
}

// null on a bench without positions or before the handset's location is
// known; {"number": null, ...} at a location no position knows.
nlohmann::ordered_json PlaceJson(const SlotPlace& place) {
    if (!place.bShown) return nullptr;
    return {{"number",
             place.nPosition > 0 ? nlohmann::ordered_json(place.nPosition) : nullptr},
            {"label", place.strLabel},
            {"location", place.strLocation}};
}

nlohmann::ordered_json LaneJson(const LaneReport& r) {
    nlohmann::ordered_json lane = {{"slot", r.slot},
                                   {"port", r.port},
                                   {"position", PlaceJson(r.place)},
                                   {"cuRef", r.cuRef},
                                   {"imei", r.imei},
                                   {"originalVersion", r.originalVersion},
                                   {"availableVersion", r.availableVersion},
                                   {"status", r.status},
                                   {"message", r.message},
                                   {"succeeded", r.succeeded},
                                   {"stopped", r.stopped},
                                   {"state", LaneStateName(r)},
                                   {"code", nullptr},
                                   {"bytesWritten", nullptr},
                                   {"speed", nullptr},
                                   {"startedAt", nullptr},
                                   {"endedAt", nullptr},
                                   {"elapsedSeconds", r.elapsedSeconds}};
    if (r.code) lane["code"] = *r.code;
    if (r.bytesWritten) lane["bytesWritten"] = *r.bytesWritten;
    if (r.speed) lane["speed"] = Rounded(*r.speed);
    if (r.startedAt != 0) lane["startedAt"] = IsoTime(r.startedAt);
    if (r.endedAt != 0) lane["endedAt"] = IsoTime(r.endedAt);
    return lane;
}

nlohmann::ordered_json Report(const std::string& command, const std::vector<LaneReport>& reports) {
    nlohmann::ordered_json lanes = nlohmann::ordered_json::array();
    // A run without lanes must not count as succeeded, which the loop alone would allow.
    bool all = !reports.empty();
    // What the lanes wrote at together: the sum of their average speeds.
    std::optional<double> total;
    for (const LaneReport& r : reports) {
        all = all && r.succeeded;
        // total stays unset until a lane has a speed, so a run without one reports null, not 0.
        // Unrounded speeds are added: 1.004 twice gives 2.01, not 2.00.
        if (r.speed) total = total.value_or(0.0) + *r.speed;
        lanes.push_back(LaneJson(r));
        if (command == "upgrade") lanes.back()["recordWritten"] = r.recordWritten;
    }
    return {{"schemaVersion", kReportSchemaVersion},
            {"toolVersion", ToolVersion()},
            {"command", command},
            {"succeeded", all},
            {"totalSpeed", total ? nlohmann::ordered_json(Rounded(*total)) : nullptr},
            {"lanes", lanes}};
}

// Lane texts come from handsets and servers: whatever bytes they hold, the
// document stays valid JSON.
std::string Dump(const nlohmann::ordered_json& json, int indent = -1) {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one throws. With
    // indent -1 the result is a single line, since breaks inside strings are escaped; the event
    // lines rely on this.
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string LaneStateName(const LaneReport& r) {
    if (r.succeeded) return "succeeded";
    if (r.stopped) return "stopped";
    return r.code ? "failed" : "not started";
}

std::string ReportLine(const LaneReport& r) {
    std::string port = r.port != 0 ? "COM" + std::to_string(r.port) : std::string(kNewRowText);
    std::string outcome = r.succeeded || r.stopped || r.code ? LaneStateName(r) : "failed";
    // A message of several lines stays on one report line.
    std::string message = r.message;
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // An upgrade that finished without its record still needs one by hand.
    if (r.succeeded && !r.recordWritten && r.message.find("Upgrade finished") != std::string::npos)
        message += " (NCK record not written)";
    return port + " " + outcome + ": " + message;
}

std::string ReportJson(const std::string& command, const std::vector<LaneReport>& reports) {
    return Dump(Report(command, reports), 2);
}

std::string EventStream::Start(int64_t now) {
    return Dump({{"type", "start"},
                 {"seq", m_seq++},
                 {"time", IsoTime(now)},
                 {"schemaVersion", kReportSchemaVersion},
                 {"toolVersion", ToolVersion()},
                 {"command", m_command}});
}

std::string EventStream::Lane(int64_t now, int lane, const LaneState& state,
                              std::optional<double> totalSpeed) {
    if (lane < 0) return std::string();
    if (static_cast<size_t>(lane) >= m_last.size()) m_last.resize(static_cast<size_t>(lane) + 1);
    if (m_last[lane] == state) return std::string();
    m_last[lane] = state;
    nlohmann::ordered_json event = {{"type", "lane"},
                                    {"seq", m_seq++},
                                    {"time", IsoTime(now)},
                                    {"lane", lane},
                                    {"port", state.port},
                                    {"stage", state.stage},
                                    {"status", state.status},
                                    {"progress", state.progress},
                                    {"speed", nullptr},
                                    {"secondsLeft", nullptr},
                                    {"totalSpeed", nullptr},
                                    {"position", PlaceJson(state.place)}};
    if (state.speed) event["speed"] = Rounded(*state.speed);
    if (totalSpeed) event["totalSpeed"] = Rounded(*totalSpeed);
    if (state.secondsLeft) event["secondsLeft"] = *state.secondsLeft;
    return Dump(event);
}

// The report is nested without indent, unlike in ReportJson, so that the event stays on one line.
std::string EventStream::End(int64_t now, const std::vector<LaneReport>& reports) {
    return Dump({{"type", "end"},
                 {"seq", m_seq++},
                 {"time", IsoTime(now)},
                 {"report", Report(m_command, reports)}});
}

std::string EventStream::Error(int64_t now, const std::string& code, const std::string& message) {
    return ErrorEventJson(m_seq++, now, code, message);
}

}  // namespace pelmo::cli
