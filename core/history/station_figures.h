// Station figures from the upgrade history: attempts, first-pass yield,
// failures by code, median time per stage and upgrades per hour, for each
// bench of the history and for its positions, codes, models or days. Every
// figure is worked out from the attempts the history gives
// (QueryUpgradeHistory), so "pelmo-cli stats" and the GUI's Station window
// show the same numbers. docs/stations.md defines each figure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

namespace pelmo {

enum class FiguresBy { kNone, kPosition, kCode, kModel, kDay };

// "position", "code", "model", "day"; false for any other text.
bool ParseFiguresBy(const std::string& text, FiguresBy* by);

struct StageMedian {
    LaneStage nStage = LaneStage::kStart;
    int64_t nMs = 0;
};

struct StationFigures {
    // The group: "" for a bench's whole; a position number, "unknown" or
    // "none"; a code; a commercial reference; a day "YYYY-MM-DD".
    std::string strKey;
    std::string strLabel;  // a position's label
    int nAttempts = 0;     // ended upgrade attempts
    int nSucceeded = 0;
    int nFailed = 0;
    int nStopped = 0;
    int nInterrupted = 0;
    // Handsets whose first attempt falls in the group, and those of them
    // upgraded at that first attempt.
    int nHandsets = 0;
    int nFirstPass = 0;
    std::map<int32_t, int> failuresByCode;
    std::vector<StageMedian> stageMedians;  // stages in their order
    // From the first attempt's start to the last one's end.
    int64_t tFirstMs = 0;
    int64_t tLastMs = 0;
    // Upgrades that succeeded per hour of that span; 0 without a span.
    double dUpgradesPerHour = 0;
    // For a position that keeps failing: FailingPositionText; else empty.
    std::string strFailing;

    double FirstPassYield() const { return nHandsets > 0 ? double(nFirstPass) / nHandsets : 0; }
};

struct BenchFigures {
    std::string strBench;
    StationFigures whole;
    std::vector<StationFigures> groups;  // by the key asked for, in key order
    // The positions that keep failing, whatever the grouping.
    std::vector<std::string> failing;
};

// Upgrade attempts only (Get Version is no upgrade), every bench on its own,
// benches by name. `attempts` oldest first, as the history gives them.
std::vector<BenchFigures> ComputeStationFigures(const std::vector<AttemptRecord>& attempts,
                                                FiguresBy by);

// Upgrades that succeeded in each hour of the local day holding `dayMs`:
// 24 counts, from 00:00.
std::vector<int> UpgradesPerHourOfDay(const std::vector<AttemptRecord>& attempts, int64_t dayMs);

// A table per bench; {"format": 1, "benches": [...]}; a header line and one
// line per bench and group (CsvCell, CRLF).
std::string StationFiguresText(const std::vector<BenchFigures>& figures, FiguresBy by);
std::string StationFiguresJson(const std::vector<BenchFigures>& figures, FiguresBy by);
std::string StationFiguresCsv(const std::vector<BenchFigures>& figures, FiguresBy by);

}  // namespace pelmo
