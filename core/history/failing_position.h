// The slot that keeps failing: a bench position whose recent upgrades fail
// far more often than the rest of the bench's, named with its most frequent
// code and what to check. The lane's end and "pelmo-cli stats" apply the
// same rule to attempts from the history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

namespace pelmo {

// The position's newest attempts the rule looks at, and the bench's.
constexpr size_t kPositionWindow = 10;
constexpr size_t kBenchWindow = 50;
// A position stands out with at least this many failures in its window
// and a failure share at least twice that of the bench's other positions.
constexpr int kPositionFailuresToNotice = 3;

struct FailingPosition {
    int32_t nPosition = 0;
    std::string strLabel;
    int nFailed = 0;
    int nOf = 0;        // attempts looked at (up to kPositionWindow)
    int32_t nCode = 0;  // the most frequent failure code among them
};

// Whether an attempt counts for the rule: an ended upgrade that succeeded or
// failed (a Stop or a tool that died says nothing of the slot).
bool CountsForFailingRule(const AttemptRecord& attempt);

// `position`: that position's newest counted attempts, newest first (the
// first kPositionWindow are used); `others`: the newest counted attempts of
// the bench's other positions (the first kBenchWindow). Nothing when the
// position does not stand out, or there is no other position to compare.
std::optional<FailingPosition> FindFailingPosition(const std::vector<AttemptRecord>& position,
                                                   const std::vector<AttemptRecord>& others);

// "Position 4 (left hub 4): 4 of the last 10 upgrades failed with 1014:
// check its cable and hub port".
std::string FailingPositionText(const FailingPosition& finding);

}  // namespace pelmo
