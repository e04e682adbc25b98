#include "core/history/station_figures.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "core/history/failing_position.h"
#include "core/history/history_report.h"

namespace pelmo {

namespace {

constexpr int kStatsJsonFormat = 1;
constexpr double kMsPerHour = 3600.0 * 1000.0;

bool Ended(const AttemptRecord& a) {
    return a.nState != AttemptState::kRunning;
}

std::tm LocalOf(int64_t ms) {
    time_t t = static_cast<time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string DayOf(int64_t ms) {
    const std::tm local = LocalOf(ms);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string PositionKey(const AttemptRecord& a) {
    if (a.nPosition > 0) return std::to_string(a.nPosition);
    return a.nPosition == kUnknownPositionNumber ? "unknown" : "none";
}

std::string KeyOf(const AttemptRecord& a, FiguresBy by) {
    switch (by) {
        case FiguresBy::kPosition:
            return PositionKey(a);
        case FiguresBy::kCode:
            return std::to_string(a.nResultCode);
        case FiguresBy::kModel:
            return a.strCuRef.empty() ? "unknown" : a.strCuRef;
        case FiguresBy::kDay:
            return DayOf(a.tStartMs);
        case FiguresBy::kNone:
            break;
    }
    return std::string();
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Numbers sort as numbers, the rest ("unknown", "none") after them.
bool KeyLess(const std::string& a, const std::string& b) {
    const bool na = AllDigits(a);
    const bool nb = AllDigits(b);
    if (na != nb) return na;
    if (na && a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Which handset each attempt was on: its IMEI, else its chip id. A lane
// that started again on the same handset (a try after the first) belongs
// to its slot's previous attempt, whose identity it may have learnt or
// given. An attempt that never knew its handset is a handset of its own,
// unless no handset ever came to it (no port, IMEI or chip id: a lane
// stopped while it waited), whose key is empty: it is on no handset.
std::vector<std::string> HandsetKeys(const std::vector<const AttemptRecord*>& attempts) {
    std::vector<size_t> chainOf(attempts.size());
    std::vector<std::vector<size_t>> chains;
    std::map<std::pair<std::string, int32_t>, size_t> lastChainOfSlot;
    for (size_t i = 0; i < attempts.size(); ++i) {
        const AttemptRecord& a = *attempts[i];
        const auto slot = std::make_pair(a.strBench, a.nSlot);
        auto last = lastChainOfSlot.find(slot);
        if (a.nTry > 1 && last != lastChainOfSlot.end()) {
            chainOf[i] = last->second;
        } else {
            chainOf[i] = chains.size();
            chains.emplace_back();
        }
        chains[chainOf[i]].push_back(i);
        lastChainOfSlot[slot] = chainOf[i];
    }
    std::vector<std::string> chainKey(chains.size());
    for (size_t c = 0; c < chains.size(); ++c) {
        for (size_t i : chains[c]) {
            if (!attempts[i]->strImei.empty()) {
                chainKey[c] = "imei:" + attempts[i]->strImei;
                break;
            }
        }
        for (size_t i : chains[c]) {
            if (!chainKey[c].empty()) break;
            if (!attempts[i]->strChipId.empty()) chainKey[c] = "chip:" + attempts[i]->strChipId;
        }
        const bool sawPort = std::any_of(chains[c].begin(), chains[c].end(),
                                         [&](size_t i) { return attempts[i]->nComPort != 0; });
        if (chainKey[c].empty() && sawPort) {
            chainKey[c] = "attempt:" + attempts[chains[c].front()]->strUuid;
        }
    }
    std::vector<std::string> keys(attempts.size());
    for (size_t i = 0; i < attempts.size(); ++i) keys[i] = chainKey[chainOf[i]];
    return keys;
}

int64_t Median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Figures of `group` (indices into `attempts`); `firstOf`: for each
// attempt, whether it is its handset's first.
StationFigures Figure(const std::string& key, const std::vector<const AttemptRecord*>& attempts,
                      const std::vector<size_t>& group, const std::vector<bool>& firstOf) {
    StationFigures f;
    f.strKey = key;
    std::map<int32_t, std::vector<int64_t>> stageTimes;
    for (size_t i : group) {
        const AttemptRecord& a = *attempts[i];
        ++f.nAttempts;
        if (f.strLabel.empty()) f.strLabel = a.strPositionLabel;
        switch (a.nState) {
            case AttemptState::kSucceeded:
                ++f.nSucceeded;
                break;
            case AttemptState::kFailed:
                ++f.nFailed;
                ++f.failuresByCode[a.nResultCode];
                break;
            case AttemptState::kStopped:
                ++f.nStopped;
                break;
            default:
                ++f.nInterrupted;
                break;
        }
        if (firstOf[i]) {
            ++f.nHandsets;
            f.nFirstPass += a.nState == AttemptState::kSucceeded;
        }
        if (f.tFirstMs == 0 || a.tStartMs < f.tFirstMs) f.tFirstMs = a.tStartMs;
        const int64_t end =
            a.tEndMs != 0 ? a.tEndMs : (a.stages.empty() ? a.tStartMs : a.stages.back().tReachedMs);
        f.tLastMs = std::max(f.tLastMs, end);
        for (size_t s = 0; s < a.stages.size(); ++s) {
            const int64_t until = s + 1 < a.stages.size() ? a.stages[s + 1].tReachedMs : a.tEndMs;
            if (until == 0 || until < a.stages[s].tReachedMs) continue;
            stageTimes[static_cast<int32_t>(a.stages[s].nStage)].push_back(until -
                                                                           a.stages[s].tReachedMs);
        }
    }
    for (const auto& [stage, times] : stageTimes) {
        f.stageMedians.push_back({static_cast<LaneStage>(stage), Median(times)});
    }
    const int64_t span = f.tLastMs - f.tFirstMs;
    f.dUpgradesPerHour = span > 0 ? f.nSucceeded * kMsPerHour / static_cast<double>(span) : 0;
    return f;
}

// The positions of one bench's attempts that keep failing, by number.
std::map<int32_t, std::string> FailingOf(const std::vector<const AttemptRecord*>& attempts) {
    std::map<int32_t, std::vector<AttemptRecord>> byPosition;  // newest first
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
        if ((*it)->nPosition > 0 && CountsForFailingRule(**it)) {
            byPosition[(*it)->nPosition].push_back(**it);
        }
    }
    std::map<int32_t, std::string> out;
    for (const auto& [number, mine] : byPosition) {
        std::vector<AttemptRecord> others;
        for (auto it = attempts.rbegin(); it != attempts.rend() && others.size() < kBenchWindow;
             ++it) {
            if ((*it)->nPosition != number && CountsForFailingRule(**it)) others.push_back(**it);
        }
        if (auto found = FindFailingPosition(mine, others)) {
            out[number] = FailingPositionText(*found);
        }
    }
    return out;
}

const char* ByName(FiguresBy by) {
    switch (by) {
        case FiguresBy::kPosition:
            return "position";
        case FiguresBy::kCode:
            return "code";
        case FiguresBy::kModel:
            return "model";
        case FiguresBy::kDay:
            return "day";
        case FiguresBy::kNone:
            break;
    }
    return "";
}

std::string Percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
    return text;
}

std::string Fixed(double v, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string CodesText(const StationFigures& f) {
    std::vector<std::pair<int32_t, int>> codes(f.failuresByCode.begin(), f.failuresByCode.end());
    std::stable_sort(codes.begin(), codes.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [code, count] : codes) {
        text += (text.empty() ? "" : " ") + std::to_string(code) + "x" + std::to_string(count);
    }
    return text;
}

std::string MediansText(const StationFigures& f) {
    std::string text;
    for (const StageMedian& m : f.stageMedians) {
        text += (text.empty() ? "" : "; ") + std::string(LaneStageName(m.nStage)) + " " +
                Fixed(m.nMs / 1000.0, 1) + " s";
    }
    return text;
}

nlohmann::ordered_json FigureJson(const StationFigures& f) {
    nlohmann::ordered_json codes = nlohmann::ordered_json::object();
    for (const auto& [code, count] : f.failuresByCode) codes[std::to_string(code)] = count;
    nlohmann::ordered_json stages = nlohmann::ordered_json::object();
    for (const StageMedian& m : f.stageMedians) stages[LaneStageName(m.nStage)] = m.nMs;
    nlohmann::ordered_json out = {
        {"attempts", f.nAttempts},
        {"succeeded", f.nSucceeded},
        {"failed", f.nFailed},
        {"stopped", f.nStopped},
        {"interrupted", f.nInterrupted},
        {"handsets", f.nHandsets},
        {"firstPass", f.nFirstPass},
        {"firstPassYield", f.FirstPassYield()},
        {"failuresByCode", codes},
        {"medianStageMs", stages},
        {"upgradesPerHour", f.dUpgradesPerHour},
        {"firstStartedMs", f.tFirstMs},
        {"lastEndedMs", f.tLastMs},
        {"failing",
         f.strFailing.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(f.strFailing)}};
    return out;
}

}  // namespace

bool ParseFiguresBy(const std::string& text, FiguresBy* by) {
    static const std::pair<const char*, FiguresBy> kNames[] = {{"position", FiguresBy::kPosition},
                                                               {"code", FiguresBy::kCode},
                                                               {"model", FiguresBy::kModel},
                                                               {"day", FiguresBy::kDay}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            *by = value;
            return true;
        }
    }
    return false;
}

std::vector<BenchFigures> ComputeStationFigures(const std::vector<AttemptRecord>& all,
                                                FiguresBy by) {
    std::map<std::string, std::vector<const AttemptRecord*>> benches;
    for (const AttemptRecord& a : all) {
        if (a.strCommand == "upgrade" && Ended(a)) benches[a.strBench].push_back(&a);
    }
    std::vector<BenchFigures> out;
    for (auto& [bench, attempts] : benches) {
        std::stable_sort(attempts.begin(), attempts.end(),
                         [](const AttemptRecord* a, const AttemptRecord* b) {
                             return a->tStartMs < b->tStartMs;
                         });
        const std::vector<std::string> handsets = HandsetKeys(attempts);
        std::vector<bool> first(attempts.size(), false);
        std::set<std::string> seen;
        for (size_t i = 0; i < attempts.size(); ++i) {
            first[i] = !handsets[i].empty() && seen.insert(handsets[i]).second;
        }

        BenchFigures b;
        b.strBench = bench;
        std::vector<size_t> every(attempts.size());
        for (size_t i = 0; i < every.size(); ++i) every[i] = i;
        b.whole = Figure("", attempts, every, first);
        b.whole.strLabel.clear();
        const std::map<int32_t, std::string> failing = FailingOf(attempts);
        for (const auto& [number, text] : failing) b.failing.push_back(text);
        if (by != FiguresBy::kNone) {
            std::map<std::string, std::vector<size_t>> groups;
            for (size_t i = 0; i < attempts.size(); ++i)
                groups[KeyOf(*attempts[i], by)].push_back(i);
            std::vector<std::string> keys;
            for (const auto& [key, members] : groups) keys.push_back(key);
            std::sort(keys.begin(), keys.end(), KeyLess);
            for (const std::string& key : keys) {
                StationFigures f = Figure(key, attempts, groups[key], first);
                if (by == FiguresBy::kPosition && AllDigits(key)) {
                    auto it = failing.find(std::stoi(key));
                    if (it != failing.end()) f.strFailing = it->second;
                }
                if (by != FiguresBy::kPosition) f.strLabel.clear();
                b.groups.push_back(std::move(f));
            }
        }
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<int> UpgradesPerHourOfDay(const std::vector<AttemptRecord>& attempts, int64_t dayMs) {
    std::vector<int> hours(24, 0);
    const std::string day = DayOf(dayMs);
    for (const AttemptRecord& a : attempts) {
        if (a.strCommand != "upgrade" || a.nState != AttemptState::kSucceeded || a.tEndMs == 0) {
            continue;
        }
        if (DayOf(a.tEndMs) != day) continue;
        ++hours[static_cast<size_t>(LocalOf(a.tEndMs).tm_hour)];
    }
    return hours;
}

std::string StationFiguresText(const std::vector<BenchFigures>& figures, FiguresBy by) {
    if (figures.empty()) return "No upgrades in the history for this period.\n";
    std::string out;
    char line[512];
    for (const BenchFigures& b : figures) {
        out += (out.empty() ? "" : "\n") + std::string("Bench ") + b.strBench + "\n";
        std::snprintf(line, sizeof line, "%-16s %8s %9s %7s %7s %10s %9s  %s\n",
                      by == FiguresBy::kNone ? "" : ByName(by), "ATTEMPTS", "SUCCEEDED", "FAILED",
                      "YIELD", "UPGRADES/H", "HANDSETS", "FAILURES BY CODE");
        out += line;
        std::vector<const StationFigures*> rows;
        for (const StationFigures& g : b.groups) rows.push_back(&g);
        rows.push_back(&b.whole);
        for (const StationFigures* f : rows) {
            std::string key = f == &b.whole ? "all" : f->strKey;
            if (!f->strLabel.empty()) key += " (" + f->strLabel + ")";
            if (!f->strFailing.empty()) key += " !";
            std::snprintf(
                line, sizeof line, "%-16s %8d %9d %7d %7s %10s %9d  %s\n", key.c_str(),
                f->nAttempts, f->nSucceeded, f->nFailed, Percent(f->FirstPassYield()).c_str(),
                Fixed(f->dUpgradesPerHour, 1).c_str(), f->nHandsets, CodesText(*f).c_str());
            out += line;
        }
        const std::string medians = MediansText(b.whole);
        if (!medians.empty()) out += "Median time per stage: " + medians + "\n";
        for (const std::string& text : b.failing) out += "! " + text + "\n";
    }
    return out;
}

std::string StationFiguresJson(const std::vector<BenchFigures>& figures, FiguresBy by) {
    nlohmann::ordered_json benches = nlohmann::ordered_json::array();
    for (const BenchFigures& b : figures) {
        nlohmann::ordered_json groups = nlohmann::ordered_json::array();
        for (const StationFigures& g : b.groups) {
            nlohmann::ordered_json row = {{"key", g.strKey}};
            if (by == FiguresBy::kPosition) row["label"] = g.strLabel;
            row.update(FigureJson(g));
            groups.push_back(row);
        }
        benches.push_back({{"bench", b.strBench},
                           {"figures", FigureJson(b.whole)},
                           {"by", by == FiguresBy::kNone ? nlohmann::ordered_json() : ByName(by)},
                           {"groups", groups},
                           {"failing", b.failing}});
    }
    const nlohmann::ordered_json doc = {{"format", kStatsJsonFormat}, {"benches", benches}};
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StationFiguresCsv(const std::vector<BenchFigures>& figures, FiguresBy by) {
    std::string out =
        "bench,by,key,label,attempts,succeeded,failed,stopped,interrupted,handsets,first_pass,"
        "first_pass_yield,upgrades_per_hour,failures_by_code,median_stage_ms,failing\r\n";
    for (const BenchFigures& b : figures) {
        std::vector<const StationFigures*> rows;
        rows.push_back(&b.whole);
        for (const StationFigures& g : b.groups) rows.push_back(&g);
        for (const StationFigures* f : rows) {
            std::string medians;
            for (const StageMedian& m : f->stageMedians) {
                medians += (medians.empty() ? "" : ";") + std::string(LaneStageName(m.nStage)) +
                           "=" + std::to_string(m.nMs);
            }
            std::string codes;
            for (const auto& [code, count] : f->failuresByCode) {
                codes +=
                    (codes.empty() ? "" : ";") + std::to_string(code) + "=" + std::to_string(count);
            }
            const std::string fields[] = {b.strBench,
                                          f == &b.whole ? "" : ByName(by),
                                          f->strKey,
                                          f->strLabel,
                                          std::to_string(f->nAttempts),
                                          std::to_string(f->nSucceeded),
                                          std::to_string(f->nFailed),
                                          std::to_string(f->nStopped),
                                          std::to_string(f->nInterrupted),
                                          std::to_string(f->nHandsets),
                                          std::to_string(f->nFirstPass),
                                          Fixed(f->FirstPassYield(), 4),
                                          Fixed(f->dUpgradesPerHour, 2),
                                          codes,
                                          medians,
                                          f->strFailing};
            std::string line;
            for (const std::string& field : fields) {
                line += (line.empty() ? "" : ",") + CsvCell(field);
            }
            out += line + "\r\n";
        }
    }
    return out;
}

}  // namespace pelmo
