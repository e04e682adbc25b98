// The upgrade journal and history: one record per lane attempt, created when
// the lane starts, rewritten at every stage change and closed at its end,
// so that a crash of the tool or the PC leaves evidence of what a handset
// went through. The lane and the page call it; the front ends show it only
// through the system, never by opening the store themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo {

// Stored as integers: values are never renumbered, new ones go at the end.
enum class AttemptState : int32_t {
    kRunning = 0,
    kSucceeded = 1,
    kFailed = 2,
    kStopped = 3,      // the user pressed Stop
    kInterrupted = 4,  // the process ended before the lane did
};

// Stored as integers like AttemptState.
enum class LaneStage : int32_t {
    kStart = 0,
    kPortDiscovery = 1,
    kConnect = 2,
    kIdentification = 3,
    kImageLoading = 4,
    kFormat = 5,
    kHighSpeedSwitch = 6,
    kDownload = 7,
    kInfoBlockWrite = 8,
    kNckRecord = 9,
    kRestart = 10,
    kVersionQuery = 11,
};
constexpr int32_t kLaneStageCount = 12;

// "download", "format", ... as "interrupted during <stage>" names them.
inline const char* LaneStageName(LaneStage stage) {
    static const char* const kNames[kLaneStageCount] = {
        "start",   "port discovery",    "connect",  "identification",          "image loading",
        "format",  "high-speed switch", "download", "information block write", "NCK record",
        "restart", "version query",
    };
    int32_t i = static_cast<int32_t>(stage);
    return i >= 0 && i < kLaneStageCount ? kNames[i] : "unknown stage";
}

// "running", "succeeded", "failed", "stopped", "interrupted".
inline const char* AttemptStateName(AttemptState state) {
    static const char* const kNames[] = {"running", "succeeded", "failed", "stopped",
                                         "interrupted"};
    int32_t i = static_cast<int32_t>(state);
    return i >= 0 && i < 5 ? kNames[i] : "unknown";
}

constexpr int32_t kUnknownPositionNumber = -1;

struct StageMark {
    LaneStage nStage = LaneStage::kStart;
    int64_t tReachedMs = 0;  // wall clock, milliseconds since the epoch
};

// One lane attempt. Texts the lane does not know (yet) stay empty.
struct AttemptRecord {
    int64_t nId = 0;         // the store's number; set by HistoryBeginAttempt
    std::string strUuid;     // unique over every bench; set by HistoryBeginAttempt
    std::string strBench;    // the PC's host name; set by HistoryBeginAttempt
    std::string strCommand;  // "upgrade" or "get-version"
    int32_t nSlot = 0;
    int32_t nComPort = 0;  // the boot-ROM port the lane found; 0 before
    std::string strImei;
    std::string strCuRef;
    std::string strChipId;
    std::string strUsbLocation;
    // The bench position the handset was plugged into: 0 when the bench has
    // no positions or the location is not known, kUnknownPositionNumber at a
    // location no position holds.
    int32_t nPosition = 0;
    std::string strPositionLabel;
    // 1, or 2 and up for a lane that started again on the same handset
    // after a failure before anything was written (RetryBeforeWrite).
    int32_t nTry = 1;
    std::string strVersionBefore;
    std::string strVersionAfter;
    std::string strUser;
    std::string strServer;  // the upgrade server's base URL
    std::string strSource;  // "FOTA" or "local package"
    std::string strToolVersion;
    int64_t tStartMs = 0;
    int64_t tEndMs = 0;             // 0 while the attempt has no end
    std::vector<StageMark> stages;  // in the order reached; the last is the current
    uint64_t nBytesWritten = 0;
    double fAverageMBps = 0;  // MB of 1,048,576 bytes per second of download
    AttemptState nState = AttemptState::kRunning;
    int32_t nResultCode = 0;
    std::string strResultMessage;
    bool bNckWritten = false;
    std::string strNckFile;
    int64_t nNckOffset = -1;  // where the record begins in the file; -1 when none
};

struct HistoryFilter {
    std::string strImei;       // any part of the IMEI; empty: every handset
    int64_t tSinceMs = 0;      // attempts started at or after; 0: all
    bool bFailedOnly = false;  // failed, stopped and interrupted attempts
};

// A webhook document the receiver refused (an answer the sender does not
// try again): it is not sent again, and the history lists it.
struct UndeliverableReport {
    std::string strAttemptUuid;
    std::string strImei;
    int32_t nComPort = 0;
    int64_t tStartMs = 0;   // the attempt's start
    int64_t tAnswerMs = 0;  // when the receiver refused it
    std::string strAnswer;  // "HTTP 400 ..." as the receiver answered
};

// Every operation returns 0 on success or a non-zero status with the cause,
// in the user's words, in *cause (when not null). Operations may be called
// from any thread; the implementation serialises them. They block on the
// file system or the network, never on a lane.
class UpgradeHistory {
  public:
    virtual ~UpgradeHistory() = default;

    // Opens (creating and migrating) the store and marks the attempts that
    // have no end and whose process is gone as interrupted, returning those
    // it marked now in *interrupted (oldest first). Called once at start,
    // before any lane; the other operations fail until it succeeded.
    virtual int HistoryOpen(std::vector<AttemptRecord>* interrupted, std::string* cause) = 0;
    // Stores a new attempt from `record` (its nId, strUuid and strBench are
    // set here) durably, before the lane goes on.
    virtual int HistoryBeginAttempt(AttemptRecord* record, std::string* cause) = 0;
    // Rewrites the attempt with `record`'s fields and stages. `durable`:
    // on disk before the call returns (otherwise it survives a crash of the
    // process, but possibly not one of the PC).
    virtual int HistoryStageChange(const AttemptRecord& record, bool durable,
                                   std::string* cause) = 0;
    // The attempt's last write, durably; record.tEndMs and nState are set.
    virtual int HistoryEndAttempt(const AttemptRecord& record, std::string* cause) = 0;
    // Attempts matching `filter`, oldest first, with their stages.
    virtual int HistoryQuery(const HistoryFilter& filter, std::vector<AttemptRecord>* out,
                             std::string* cause) = 0;
    // The latest upgrade attempt on the handset with `imei` other than
    // `exceptId`, from this bench's journal; *found false when none.
    virtual int HistoryLastUpgrade(const std::string& imei, int64_t exceptId, AttemptRecord* last,
                                   bool* found, std::string* cause) = 0;
    // The webhook documents of this bench that the receiver refused, oldest
    // first; none where deliveries are not kept.
    virtual int HistoryUndeliverable(std::vector<UndeliverableReport>* out, std::string* cause) {
        (void)cause;
        out->clear();
        return 0;
    }
    // The newest `count` upgrade attempts of this bench's journal that
    // succeeded or failed, newest first: those at bench position `position`
    // when `atPosition`, else those at any other place. A store that keeps
    // no journal of its own finds none.
    virtual int HistoryRecentUpgrades(int32_t position, bool atPosition, size_t count,
                                      std::vector<AttemptRecord>* out, std::string* cause) {
        (void)position;
        (void)atPosition;
        (void)count;
        (void)cause;
        out->clear();
        return 0;
    }
    // Where the history is kept, for messages ("/path/history.sqlite",
    // "postgresql://host/db"); never holds a secret. Non-blocking.
    virtual std::string HistoryDescription() = 0;
};

}  // namespace pelmo
