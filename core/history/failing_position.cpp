#include "core/history/failing_position.h"

#include <algorithm>
#include <map>

namespace pelmo {

namespace {

std::string PositionTitle(int32_t number, const std::string& label) {
    std::string text = "Position " + std::to_string(number);
    return label.empty() ? text : text + " (" + label + ")";
}

}  // namespace

bool CountsForFailingRule(const AttemptRecord& a) {
    return a.strCommand == "upgrade" &&
           (a.nState == AttemptState::kSucceeded || a.nState == AttemptState::kFailed);
}

std::optional<FailingPosition> FindFailingPosition(const std::vector<AttemptRecord>& position,
                                                   const std::vector<AttemptRecord>& others) {
    const size_t mine = std::min(position.size(), kPositionWindow);
    const size_t theirs = std::min(others.size(), kBenchWindow);
    if (mine == 0 || theirs == 0) return std::nullopt;
    FailingPosition found;
    found.nPosition = position.front().nPosition;
    found.strLabel = position.front().strPositionLabel;
    found.nOf = static_cast<int>(mine);
    std::map<int32_t, int> codes;
    for (size_t i = 0; i < mine; ++i) {
        if (position[i].nState != AttemptState::kFailed) continue;
        ++found.nFailed;
        ++codes[position[i].nResultCode];
    }
    int othersFailed = 0;
    for (size_t i = 0; i < theirs; ++i) othersFailed += others[i].nState == AttemptState::kFailed;
    // failed/mine >= 2 * othersFailed/theirs, in whole numbers.
    if (found.nFailed < kPositionFailuresToNotice ||
        static_cast<size_t>(found.nFailed) * theirs <
            2 * static_cast<size_t>(othersFailed) * mine) {
        return std::nullopt;
    }
    int most = 0;
    for (const auto& [code, count] : codes) {
        if (count > most) {
            most = count;
            found.nCode = code;
        }
    }
    return found;
}

std::string FailingPositionText(const FailingPosition& f) {
    return PositionTitle(f.nPosition, f.strLabel) + ": " + std::to_string(f.nFailed) +
           " of the last " + std::to_string(f.nOf) + " upgrades failed with " +
           std::to_string(f.nCode) + ": check its cable and hub port";
}

}  // namespace pelmo
