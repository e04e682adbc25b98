// Station figures over a small history: two positions of one bench, a
// handset that needed a second attempt, a retried connect, a Get Version
// that is no upgrade, and a second bench.
#include "core/history/station_figures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/history/failing_position.h"

namespace pelmo {
namespace {

constexpr int64_t kT0 = 1799049600000;  // 2027-01-04 08:00 UTC
constexpr int64_t kMin = 60 * 1000;

AttemptRecord Attempt(const char* bench, int slot, int position, const char* imei,
                      AttemptState state, int32_t code, int64_t startMin, int64_t endMin,
                      int32_t tryNumber = 1, const char* command = "upgrade") {
    static int uuid = 0;
    AttemptRecord r;
    r.strUuid = "uuid-" + std::to_string(++uuid);
    r.strBench = bench;
    r.strCommand = command;
    r.nSlot = slot;
    r.nPosition = position;
    r.strPositionLabel = position == 2 ? "left hub 2" : "";
    r.strImei = imei;
    r.strCuRef = "QX71EU0100001";
    r.nState = state;
    r.nResultCode = code;
    r.nTry = tryNumber;
    r.tStartMs = kT0 + startMin * kMin;
    r.tEndMs = kT0 + endMin * kMin;
    r.stages = {{LaneStage::kStart, r.tStartMs},
                {LaneStage::kConnect, r.tStartMs + kMin},
                {LaneStage::kDownload, r.tStartMs + 2 * kMin}};
    return r;
}

std::vector<AttemptRecord> Fixture() {
    using S = AttemptState;
    return {
        Attempt("bench-a", 0, 1, "351", S::kSucceeded, 0, 0, 10),
        Attempt("bench-a", 1, 2, "352", S::kFailed, 1014, 5, 6),
        Attempt("bench-a", 1, 2, "352", S::kSucceeded, 0, 10, 20),
        // A connect that failed before the IMEI was read, and its retry.
        Attempt("bench-a", 1, 2, "", S::kFailed, 1014, 20, 21),
        Attempt("bench-a", 1, 2, "353", S::kSucceeded, 0, 21, 30, 2),
        Attempt("bench-a", 0, 1, "354", S::kSucceeded, 0, 30, 40),
        Attempt("bench-a", 0, 1, "351", S::kSucceeded, 0, 41, 42, 1, "get-version"),
        Attempt("bench-b", 0, 0, "355", S::kSucceeded, 0, 0, 30),
    };
}

class StationFiguresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_tz = tz != nullptr ? tz : "";
        m_hadTz = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (m_hadTz) {
            ::setenv("TZ", m_tz.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::string m_tz;
    bool m_hadTz = false;
};

TEST_F(StationFiguresTest, YieldRateAndFailuresPerBenchAndPosition) {
    const std::vector<BenchFigures> figures =
        ComputeStationFigures(Fixture(), FiguresBy::kPosition);
    ASSERT_EQ(figures.size(), 2u);
    const BenchFigures& a = figures[0];
    EXPECT_EQ(a.strBench, "bench-a");
    // Four handsets; the second needed two attempts, the third a retry.
    EXPECT_EQ(a.whole.nAttempts, 5 + 1);
    EXPECT_EQ(a.whole.nSucceeded, 4);
    EXPECT_EQ(a.whole.nFailed, 2);
    EXPECT_EQ(a.whole.nHandsets, 4);
    EXPECT_EQ(a.whole.nFirstPass, 2);
    EXPECT_DOUBLE_EQ(a.whole.FirstPassYield(), 0.5);
    // Four upgrades from 08:00 to 08:40.
    EXPECT_DOUBLE_EQ(a.whole.dUpgradesPerHour, 6.0);
    EXPECT_EQ(a.whole.failuresByCode, (std::map<int32_t, int>{{1014, 2}}));

    ASSERT_EQ(a.groups.size(), 2u);
    const StationFigures& p1 = a.groups[0];
    const StationFigures& p2 = a.groups[1];
    EXPECT_EQ(p1.strKey, "1");
    EXPECT_EQ(p1.nHandsets, 2);
    EXPECT_DOUBLE_EQ(p1.FirstPassYield(), 1.0);
    EXPECT_DOUBLE_EQ(p1.dUpgradesPerHour, 3.0);
    EXPECT_EQ(p2.strKey, "2");
    EXPECT_EQ(p2.strLabel, "left hub 2");
    EXPECT_EQ(p2.nAttempts, 4);
    EXPECT_EQ(p2.nHandsets, 2);
    EXPECT_DOUBLE_EQ(p2.FirstPassYield(), 0.0);

    // Download runs from 2 minutes after the start to the end: 8 minutes
    // for both upgrades of position 1.
    bool download = false;
    for (const StageMedian& m : p1.stageMedians) {
        if (m.nStage != LaneStage::kDownload) continue;
        download = true;
        EXPECT_EQ(m.nMs, 8 * kMin);
    }
    EXPECT_TRUE(download);

    EXPECT_EQ(figures[1].strBench, "bench-b");
    EXPECT_EQ(figures[1].whole.nAttempts, 1);
    EXPECT_EQ(figures[1].groups.at(0).strKey, "none");
}

// A lane stopped while it waited for a handset was on no handset: it counts
// as a stopped attempt and leaves the yield alone. One that found a port and
// failed before the IMEI was read was on a handset.
TEST_F(StationFiguresTest, AnAttemptNoHandsetCameToIsOnNoHandset) {
    using S = AttemptState;
    AttemptRecord waited = Attempt("bench-a", 1, 0, "", S::kStopped, 10002, 0, 5);
    waited.stages.resize(1);
    AttemptRecord upgraded = Attempt("bench-a", 0, 0, "351", S::kSucceeded, 0, 1, 4);
    upgraded.nComPort = 5;
    AttemptRecord noImei = Attempt("bench-a", 0, 0, "", S::kFailed, 1014, 6, 7);
    noImei.nComPort = 5;

    const std::vector<BenchFigures> alone =
        ComputeStationFigures({waited, upgraded}, FiguresBy::kNone);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].whole.nAttempts, 2);
    EXPECT_EQ(alone[0].whole.nStopped, 1);
    EXPECT_EQ(alone[0].whole.nHandsets, 1);
    EXPECT_DOUBLE_EQ(alone[0].whole.FirstPassYield(), 1.0);

    const std::vector<BenchFigures> failed =
        ComputeStationFigures({waited, upgraded, noImei}, FiguresBy::kNone);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].whole.nHandsets, 2);
    EXPECT_DOUBLE_EQ(failed[0].whole.FirstPassYield(), 0.5);
}

TEST_F(StationFiguresTest, UpgradesPerHourOfTheDay) {
    const std::vector<int> hours = UpgradesPerHourOfDay(Fixture(), kT0);
    ASSERT_EQ(hours.size(), 24u);
    // Five upgrades of both benches ended between 08:00 and 09:00.
    EXPECT_EQ(hours[8], 5);
    EXPECT_EQ(hours[9], 0);
    EXPECT_EQ(UpgradesPerHourOfDay(Fixture(), kT0 + 24 * 60 * kMin)[8], 0);
}

TEST_F(StationFiguresTest, JsonAndCsvCarryTheSameFigures) {
    const std::vector<BenchFigures> figures =
        ComputeStationFigures(Fixture(), FiguresBy::kPosition);
    const nlohmann::json json =
        nlohmann::json::parse(StationFiguresJson(figures, FiguresBy::kPosition));
    EXPECT_EQ(json["format"], 1);
    ASSERT_EQ(json["benches"].size(), 2u);
    EXPECT_EQ(json["benches"][0]["figures"]["firstPassYield"], 0.5);
    EXPECT_EQ(json["benches"][0]["figures"]["upgradesPerHour"], 6.0);
    EXPECT_EQ(json["benches"][0]["figures"]["failuresByCode"]["1014"], 2);
    EXPECT_EQ(json["benches"][0]["groups"][1]["label"], "left hub 2");
    EXPECT_EQ(json["benches"][0]["groups"][1]["handsets"], 2);

    const std::string csv = StationFiguresCsv(figures, FiguresBy::kPosition);
    EXPECT_EQ(csv.rfind("bench,by,key,label,attempts,", 0), 0u) << csv;
    EXPECT_NE(csv.find("\r\nbench-a,,,,6,4,2,0,0,4,2,0.5000,6.00,1014=2,"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\r\nbench-a,position,2,left hub 2,4,2,2,0,0,2,0,0.0000,"),
              std::string::npos)
        << csv;
    // Header and a line per bench and per group: 1 + (1 + 2) + (1 + 1).
    size_t lines = 0;
    for (size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2))
        ++lines;
    EXPECT_EQ(lines, 6u);
}

// A model comes from the handset and a label from the bench's settings: a
// spreadsheet opening the CSV shows them as text, never as a formula.
TEST_F(StationFiguresTest, CsvShowsFormulaLikeTextsAsText) {
    std::vector<AttemptRecord> attempts = Fixture();
    for (AttemptRecord& a : attempts) {
        a.strCuRef = "=1+2";
        if (a.nPosition == 2) a.strPositionLabel = "@SUM(A1)";
    }
    const auto csv = [&](FiguresBy by) {
        return StationFiguresCsv(ComputeStationFigures(attempts, by), by);
    };
    EXPECT_NE(csv(FiguresBy::kModel).find("\r\nbench-a,model,'=1+2,,"), std::string::npos)
        << csv(FiguresBy::kModel);
    EXPECT_NE(csv(FiguresBy::kPosition).find("\r\nbench-a,position,2,'@SUM(A1),"),
              std::string::npos)
        << csv(FiguresBy::kPosition);
}

TEST_F(StationFiguresTest, GroupsByCodeModelAndDay) {
    const struct {
        FiguresBy by;
        std::vector<std::string> keys;
    } cases[] = {
        {FiguresBy::kCode, {"0", "1014"}},
        {FiguresBy::kModel, {"QX71EU0100001"}},
        {FiguresBy::kDay, {"2027-01-04"}},
    };
    for (const auto& c : cases) {
        const std::vector<BenchFigures> figures = ComputeStationFigures(Fixture(), c.by);
        std::vector<std::string> keys;
        for (const StationFigures& g : figures[0].groups) keys.push_back(g.strKey);
        EXPECT_EQ(keys, c.keys);
    }
    FiguresBy by;
    EXPECT_TRUE(ParseFiguresBy("model", &by));
    EXPECT_FALSE(ParseFiguresBy("slot", &by));
}

// `failed` of the newest `count` attempts at `position` fail with the codes
// given (first the most frequent).
std::vector<AttemptRecord> Window(int position, int count, std::vector<int32_t> failedCodes) {
    std::vector<AttemptRecord> out;
    for (int i = 0; i < count; ++i) {
        const bool failed = static_cast<size_t>(i) < failedCodes.size();
        out.push_back(Attempt("bench-a", 0, position, "",
                              failed ? AttemptState::kFailed : AttemptState::kSucceeded,
                              failed ? failedCodes[static_cast<size_t>(i)] : 0, 0, 1));
    }
    return out;
}

TEST(FailingPositionTest, APositionStandsOutOnlyAgainstABetterBench) {
    const struct {
        const char* name;
        std::vector<AttemptRecord> mine;
        std::vector<AttemptRecord> others;
        bool stands_out;
    } cases[] = {
        {"four of ten against two of fifty", Window(4, 10, {1014, 1014, 2001, 1014}),
         Window(1, 50, {2001, 2001}), true},
        {"a bench as bad everywhere", Window(4, 10, {1014, 1014, 1014, 1014}),
         Window(1, 50, std::vector<int32_t>(20, 1014)), false},
        {"two failures are no pattern", Window(4, 10, {1014, 1014}), Window(1, 50, {}), false},
        {"no other position to compare", Window(4, 10, {1014, 1014, 1014}), {}, false},
        {"three of its first three", Window(4, 3, {1014, 1014, 1014}), Window(1, 5, {}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = FindFailingPosition(c.mine, c.others);
        EXPECT_EQ(found.has_value(), c.stands_out);
    }
    std::vector<AttemptRecord> mine = Window(4, 10, {1014, 1014, 2001, 1014});
    for (AttemptRecord& r : mine) r.strPositionLabel = "left hub 4";
    const auto found = FindFailingPosition(mine, Window(1, 50, {}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(FailingPositionText(*found),
              "Position 4 (left hub 4): 4 of the last 10 upgrades failed with 1014: check its "
              "cable and hub port");
}

TEST_F(StationFiguresTest, StatsMarkThePositionThatKeepsFailing) {
    std::vector<AttemptRecord> attempts = Window(1, 20, {});
    for (AttemptRecord& r : Window(3, 10, {1014, 1014, 1014})) attempts.push_back(r);
    const std::vector<BenchFigures> figures = ComputeStationFigures(attempts, FiguresBy::kPosition);
    ASSERT_EQ(figures.size(), 1u);
    ASSERT_EQ(figures[0].failing.size(), 1u);
    EXPECT_EQ(figures[0].failing[0].rfind("Position 3: 3 of the last 10 upgrades failed", 0), 0u);
    EXPECT_TRUE(figures[0].groups[0].strFailing.empty());
    EXPECT_EQ(figures[0].groups[1].strFailing, figures[0].failing[0]);
    EXPECT_NE(StationFiguresText(figures, FiguresBy::kPosition).find("! Position 3: 3 of"),
              std::string::npos);
}

}  // namespace
}  // namespace pelmo
