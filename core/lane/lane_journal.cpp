#include "core/lane/lane_journal.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "core/history/failing_position.h"
#include "core/lane/lane_context.h"
#include "core/lane/lane_figures.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

// How long the notice of an interrupted last upgrade stays in the row before
// the lane goes on: long enough for the page's refresh and a technician.
constexpr int64_t kInterruptedNoticeMs = 3000;
constexpr int64_t kNoticeTickMs = 100;

std::atomic<bool> g_bHistoryOpen{false};

std::mutex g_failingMutex;
std::set<int32_t> g_noticedPositions;  // positions whose notice was given

std::mutex g_failureMutex;
std::string g_strFailure;  // the first failure's text, until taken
bool g_bFailureNoted = false;

int64_t NowMs() {
    return ThePlatform().clock->NowMs();
}

// Logs every failure; keeps the first one for the front end to show.
void NoteFailure(const std::string& what, const std::string& cause) {
    LaneLog("upgrade history: %s: %s", what.c_str(), cause.c_str());
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (g_bFailureNoted) return;
    g_bFailureNoted = true;
    UpgradeHistory* history = ThePlatform().history;
    std::string where = history != nullptr ? history->HistoryDescription() : std::string();
    g_strFailure = "The upgrade history " + (where.empty() ? std::string() : "(" + where + ") ") +
                   "cannot be written: " + cause +
                   "\nUpgrades go on, but they are not recorded in the history.";
}

std::string ToolVersionText() {
    uint16_t v[4] = {};
    OsServices* os = ThePlatform().os;
    if (os == nullptr || !os->GetToolVersion(v)) return std::string();
    return FormatText("%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
}

UpgradeHistory* JournalOf(const LaneContext& lane) {
    UpgradeHistory* history = ThePlatform().history;
    return lane.bJournaled && history != nullptr ? history : nullptr;
}

// What the lane knows of where and what the handset is, where known.
void TakeHandsetPlace(LaneContext& lane) {
    AttemptRecord& r = lane.journal;
    r.nComPort = lane.nComPort;
    r.strUsbLocation = lane.Location();
    r.strChipId = lane.ChipIdText();
    const SlotPlace place = lane.Row().place.Get();
    r.nPosition = !place.bShown         ? 0
                  : place.nPosition > 0 ? place.nPosition
                                        : kUnknownPositionNumber;
    r.strPositionLabel = place.strLabel;
}

void Write(LaneContext& lane, bool durable) {
    UpgradeHistory* history = JournalOf(lane);
    if (history == nullptr) return;
    TakeHandsetPlace(lane);
    std::string cause;
    if (history->HistoryStageChange(lane.journal, durable, &cause) != 0) {
        NoteFailure("stage change", cause);
    }
}

}  // namespace

void JournalBegin(LaneContext& lane) {
    const int n = lane.n;
    NoteLaneStage(lane.Row(), LaneStage::kStart);
    UpgradeHistory* history = ThePlatform().history;
    if (history == nullptr || !g_bHistoryOpen) return;
    AttemptRecord& r = lane.journal;
    r = AttemptRecord{};
    r.strCommand = lane.nMode == MODE_GET_VERSION ? "get-version" : "upgrade";
    r.nSlot = n;
    r.nTry = lane.nTry;
    r.strUser = TheSettings().strUserName.Get();
    r.strServer = TheSettings().strUpgradeUrl.Get();
    r.strSource = TheSettings().bUpdateFromFota != 0 ? "FOTA" : "local package";
    r.strToolVersion = ToolVersionText();
    r.tStartMs = NowMs();
    r.stages.push_back({LaneStage::kStart, r.tStartMs});
    std::string cause;
    if (history->HistoryBeginAttempt(&r, &cause) != 0) {
        NoteFailure("new attempt", cause);
        return;
    }
    lane.bJournaled = true;
}

void JournalStage(LaneContext& lane, LaneStage stage) {
    lane.eReached = stage;
    NoteLaneStage(lane.Row(), stage);
    if (JournalOf(lane) == nullptr) return;
    AttemptRecord& r = lane.journal;
    r.stages.push_back({stage, NowMs()});
    Write(lane, true);
}

void JournalHandsetIdentified(LaneContext& lane) {
    UpgradeHistory* history = JournalOf(lane);
    if (history == nullptr) return;
    Lane& slot = lane.Row();
    AttemptRecord& r = lane.journal;
    r.strImei = lane.strImei;
    r.strCuRef = slot.strCuRef.Get();
    r.strVersionBefore = slot.strOriginalVer.Get();
    Write(lane, false);
    if (r.strImei.empty()) return;

    AttemptRecord last;
    bool found = false;
    std::string cause;
    if (history->HistoryLastUpgrade(r.strImei, r.nId, &last, &found, &cause) != 0) {
        NoteFailure("last attempt of the handset", cause);
        return;
    }
    if (!found || last.nState != AttemptState::kInterrupted) return;
    std::string text = "The last upgrade of this handset was " + last.strResultMessage +
                       "; upgrade it again";
    slot.strStatus.Set(text);
    LaneLog("IMEI %s: last upgrade (attempt %lld, COM%d) was %s", r.strImei.c_str(),
            static_cast<long long>(last.nId), last.nComPort, last.strResultMessage.c_str());
    for (int64_t waited = 0; waited < kInterruptedNoticeMs && slot.nStopSignal != STOP_SIGNAL;
         waited += kNoticeTickMs) {
        ThePlatform().clock->SleepMs(kNoticeTickMs);
    }
}

void JournalDownloadDone(LaneContext& lane) {
    if (JournalOf(lane) == nullptr) return;
    LaneFigures figures;
    if (!OwnLaneFigures(lane.Row(), &figures)) return;
    lane.journal.nBytesWritten = figures.nBytesSent;
    lane.journal.nBytesSent = figures.nBytesOverLink;
    lane.journal.fAverageMBps = figures.dAverageSpeed;
}

void JournalEnd(LaneContext& lane, LaneOutcome outcome, int code, const std::string& report) {
    UpgradeHistory* history = JournalOf(lane);
    if (history == nullptr) return;
    AttemptRecord& r = lane.journal;
    const Lane& slot = lane.Row();
    TakeHandsetPlace(lane);
    r.tEndMs = NowMs();
    r.nResultCode = code;
    r.strResultMessage = report;
    if (outcome == LaneOutcome::kDone) {
        r.nState = AttemptState::kSucceeded;
        if (lane.nMode == MODE_UPGRADE) r.strVersionAfter = slot.strAvailableVer.Get();
    } else {
        r.nState =
            outcome == LaneOutcome::kStopped ? AttemptState::kStopped : AttemptState::kFailed;
    }
    std::string cause;
    if (history->HistoryEndAttempt(r, &cause) != 0) NoteFailure("end of attempt", cause);
}

std::string JournalFailingPosition(const LaneContext& lane) {
    UpgradeHistory* history = JournalOf(lane);
    const int32_t position = lane.journal.nPosition;
    if (history == nullptr || position <= 0 || lane.nMode != MODE_UPGRADE) return std::string();
    std::vector<AttemptRecord> mine;
    std::vector<AttemptRecord> others;
    std::string cause;
    if (history->HistoryRecentUpgrades(position, true, kPositionWindow, &mine, &cause) != 0 ||
        history->HistoryRecentUpgrades(position, false, kBenchWindow, &others, &cause) != 0) {
        NoteFailure("recent attempts of the position", cause);
        return std::string();
    }
    const std::optional<FailingPosition> found = FindFailingPosition(mine, others);
    std::lock_guard<std::mutex> lock(g_failingMutex);
    // Said once while the position stands out; again after it recovered.
    if (!found) {
        g_noticedPositions.erase(position);
        return std::string();
    }
    if (!g_noticedPositions.insert(position).second) return std::string();
    return FailingPositionText(*found);
}

bool OpenUpgradeHistory(std::vector<AttemptRecord>* interrupted) {
    interrupted->clear();
    UpgradeHistory* history = ThePlatform().history;
    if (history == nullptr) return false;
    std::string cause;
    if (history->HistoryOpen(interrupted, &cause) != 0) {
        g_bHistoryOpen = false;
        NoteFailure("open", cause);
        return false;
    }
    g_bHistoryOpen = true;
    return true;
}

std::string InterruptedUpgradesText(const std::vector<AttemptRecord>& interrupted) {
    std::string lines;
    for (const AttemptRecord& r : interrupted) {
        if (r.strCommand != "upgrade" || r.strImei.empty()) continue;
        lines += FormatText("IMEI %s on COM%d: %s\n", r.strImei.c_str(), r.nComPort,
                            r.strResultMessage.c_str());
    }
    if (lines.empty()) return std::string();
    return "The tool ended while these handsets were being upgraded:\n\n" + lines +
           "\nThey must be upgraded again.";
}

std::string TakeHistoryFailure() {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    std::string text;
    text.swap(g_strFailure);
    return text;
}

void ResetLaneJournal() {
    g_bHistoryOpen = false;
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_strFailure.clear();
    g_bFailureNoted = false;
    std::lock_guard<std::mutex> failing(g_failingMutex);
    g_noticedPositions.clear();
}

}  // namespace pelmo
