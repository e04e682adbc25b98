#include "core/stages/upgrade_thread.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "core/formats/nck_record.h"
#include "core/lane/flash_callbacks.h"
#include "core/lane/lane_context.h"
#include "core/lane/lane_figures.h"
#include "core/lane/lane_journal.h"
#include "core/lane/lane_summary.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/messages/printable_text.h"
#include "core/messages/status_message.h"
#include "core/network/fota_routines.h"
#include "core/platform_api/platform.h"
#include "core/ports/bench_positions.h"
#include "core/stages/image_set.h"
#include "core/ports/com_port_search.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "core/stages/connect.h"
#include "core/stages/download_stage.h"
#include "core/stages/high_speed_switch.h"
#include "core/stages/identification.h"

namespace pelmo {

uint32_t g_nEmiMask = 0;

namespace {

constexpr int kStatusModelMismatch = 10002;
constexpr int kStatusOwnBoxShown1 = 10038;
constexpr int kStatusOwnBoxShown2 = 10040;
constexpr int kStatusRootedRefused = 10046;
constexpr int kResultSuccess = 0;
constexpr int kResultFailure = 3;
constexpr uint32_t kTimeoutValue = 0x0FFFFFFF;
constexpr uint32_t kSyncChar = 0xFE;
constexpr uint32_t kDaBaudIndex = 80;
constexpr uint32_t kDaOption = 8;
constexpr uint32_t kEmiMaskValue = 2047;
constexpr uint32_t kCustomerCodeBase = 0x10000;
constexpr uint32_t kRebootDelayMs = 500;
constexpr int64_t kAfterPortPauseMs = 200;

// The readback preparation's failure is shown on its own before the
// failure end reports it again with the port.
int PrepareReadbackWithBox(LaneContext& lane) {
    int status = PrepareReadback(lane);
    if (status != 0) ThePlatform().prompt->MessageBox(GetStatusMessage(status), PromptIcon::None);
    return status;
}

int FindPortAndConnect(LaneContext& lane) {
    const int n = lane.n;
    uint16_t port = 0;
    JournalStage(lane, LaneStage::kPortDiscovery);
    int status = GetLaneComPort(n, &port, true);
    if (status != 0) return status;
    lane.nComPort = port;
    NoteHandsetLocation(lane);
    JournalStage(lane, LaneStage::kConnect);
    if (lane.nMode == MODE_UPGRADE) {
        ThePlatform().clock->SleepMs(kAfterPortPauseMs);
    } else {
        LaneLog("Use USB Com port %d to connect", port);
    }
    status = ConnectToBootRom(static_cast<uint8_t>(port), &lane.connectArg, &lane.connectResult,
                              &lane.Row().nStopSignal, &lane.Row().hConnection, n);
    if (status != 0) return status;
    LaneLog("connected");
    status = ReadConnectedChipId(lane);
    // Get Version only records the chip id; an upgrade needs it to know its
    // handset again on the high-speed port.
    if (status != 0 && lane.nMode == MODE_GET_VERSION) {
        LaneLog("Com %d: chip id not read (%d), not recorded", port, status);
        return 0;
    }
    return status;
}

void MarkConnected(int n) {
    LaneAt(n).nStep = kStepConnected;
    LaneAt(n).bStepDirty = 1;
}

// What a phase does to the handset. The runner takes from it what the
// phase needs around it: the lane's figures, when a Stop no longer cuts the
// lane (bWriting) and what the journal notes after it.
enum class HandsetEffect {
    kNone,           // works on the host only: model check, image loading
    kReads,          // reads blocks from the handset
    kReadsIdentity,  // reads its identity block: the handset is known after it
    kFormats,        // erases its user data
    kSwitchesPort,   // moves it to its high-speed port
    kSendsImages,    // downloads the images: a Stop no longer cuts the lane
    kWritesBlock,    // writes its information block back
};

// One named phase of a sequence: what runs, the journal's stage it begins
// (kStart: none new) and what it does to the handset.
struct LanePhaseStep {
    const char* name;
    int (*run)(LaneContext&);
    LaneStage stage;
    HandsetEffect effect;
};

// The lane's figures while a phase runs: from the format on the handset is
// half-written until its information block is back.
LanePhase FiguresPhaseOf(HandsetEffect effect) {
    switch (effect) {
        case HandsetEffect::kFormats:
            return LanePhase::kFormatting;
        case HandsetEffect::kSwitchesPort:
        case HandsetEffect::kSendsImages:
            return LanePhase::kDownloading;
        case HandsetEffect::kWritesBlock:
            return LanePhase::kWritingInfoBlock;
        default:
            return LanePhase::kOther;
    }
}

bool Writes(HandsetEffect effect) {
    return effect == HandsetEffect::kSendsImages || effect == HandsetEffect::kWritesBlock;
}

template <size_t N>
int RunPhases(LaneContext& lane, const LanePhaseStep (&phases)[N]) {
    for (const LanePhaseStep& phase : phases) {
        if (phase.stage != LaneStage::kStart) JournalStage(lane, phase.stage);
        NoteLanePhase(lane.Row(), FiguresPhaseOf(phase.effect));
        if (Writes(phase.effect)) lane.Row().bWriting = 1;
        int status = phase.run(lane);
        if (phase.effect == HandsetEffect::kSendsImages) JournalDownloadDone(lane);
        if (status != 0) {
            LaneLog("phase %s ended with %d", phase.name, status);
            return status;
        }
        if (phase.effect == HandsetEffect::kReadsIdentity) JournalHandsetIdentified(lane);
    }
    return 0;
}

int RunUpgrade(LaneContext& lane) {
    const int n = lane.n;
    lane.Row().nNckWritten = -1;
    int status = PrepareReadbackWithBox(lane);
    if (status == 0) status = FindPortAndConnect(lane);
    if (status == 0) JournalStage(lane, LaneStage::kIdentification);
    if (status == 0) status = CheckBattery(lane);
    if (status != 0) return status;
    MarkConnected(n);
    using E = HandsetEffect;
    constexpr LaneStage kSame = LaneStage::kStart;
    static constexpr LanePhaseStep kPhases[] = {
        {"read handset", ReadHandset, kSame, E::kReads},
        {"read identity", ReadIdentity, kSame, E::kReadsIdentity},
        {"check model", CheckModel, kSame, E::kNone},
        {"change reference", ChangeCuRef, kSame, E::kNone},
        {"authorize IMEI", AuthorizeImei, kSame, E::kNone},
        {"load images", LoadImageSet, LaneStage::kImageLoading, E::kNone},
        {"format", FormatUserData, LaneStage::kFormat, E::kFormats},
        {"switch to high speed", SwitchToHighSpeedPort, LaneStage::kHighSpeedSwitch,
         E::kSwitchesPort},
        {"download", RunDownload, LaneStage::kDownload, E::kSendsImages},
        {"write information block", WriteInfoBlock, LaneStage::kInfoBlockWrite, E::kWritesBlock},
    };
    status = RunPhases(lane, kPhases);
    if (status != 0) return status;
    lane.Row().bWriting = 0;
    NoteLanePhase(lane.Row(), LanePhase::kOther);
    JournalStage(lane, LaneStage::kNckRecord);
    lane.Row().nNckWritten = WriteNckRecord(lane) ? 1 : 0;
    JournalStage(lane, LaneStage::kRestart);
    FlashLibrary* flash = ThePlatform().flash;
    lane.rebootArg.nDelayMs = kRebootDelayMs;
    flash->FTL_RebootTarget(lane.Row().hConnection, &lane.rebootArg);
    flash->FTL_DisconnectTarget(&lane.Row().hConnection);
    return 0;
}

int RunGetVersion(LaneContext& lane) {
    const int n = lane.n;
    Lane& slot = lane.Row();
    int status = PrepareReadbackWithBox(lane);
    if (status == 0) status = FindPortAndConnect(lane);
    if (status != 0) return status;
    MarkConnected(n);
    using E = HandsetEffect;
    constexpr LaneStage kSame = LaneStage::kStart;
    static constexpr LanePhaseStep kPhases[] = {
        {"read handset", ReadHandset, LaneStage::kIdentification, E::kReads},
        {"check model", CheckModel, kSame, E::kNone},
        {"change reference", ChangeCuRef, kSame, E::kNone},
        {"read identity", ReadIdentity, kSame, E::kReadsIdentity},
    };
    status = RunPhases(lane, kPhases);
    if (status != 0) return status;
    JournalStage(lane, LaneStage::kVersionQuery);
    if (TheSettings().bUpdateFromFota != 0) {
        std::string cuRef = slot.strCuRef.Get();
        status =
            QueryFotaVersion(cuRef.c_str(), n, lane.strVersionKey.c_str(), lane.strImei.c_str());
    } else {
        status = LookUpLocalVersion(n);
    }
    if (status != 0) return status;
    if (lane.Product().bExtendedInfo == 1) BuildHandsetInfo(lane);
    ThePlatform().flash->FTL_DisconnectTarget(&lane.Row().hConnection);
    return 0;
}

void ShowFinalBox(const std::string& text, PromptIcon icon) {
    g_bFreezeElapsed = true;
    ThePlatform().prompt->MessageBox(text, icon);
    g_bFreezeElapsed = false;
}

int SuccessEnd(LaneContext& lane) {
    const int n = lane.n;
    Lane& slot = lane.Row();
    const int port = lane.Row().nComPort;
    std::string report;
    std::string status;
    if (lane.nMode == MODE_GET_VERSION) {
        std::string current = PrintableText(slot.strOriginalVer.Get());
        std::string available = slot.strAvailableVer.Get();
        report = available.empty()
                     ? FormatText("[COM%d] Current version is %s, no available version.", port,
                                  current.c_str())
                     : FormatText("[COM%d] Current version is %s, available version is %s.", port,
                                  current.c_str(), available.c_str());
        if (lane.Product().bExtendedInfo == 1) report += lane.strHandsetInfo;
        status = "Get version finished!";
    } else {
        report = FormatText("[COM%d] Upgrade finished", port);
        status = "Upgrade finished!";
    }
    if (slot.nStopSignal != STOP_SIGNAL) slot.strStatus.Set(status);
    JournalEnd(lane, LaneOutcome::kDone, 0, report);
    RecordLaneOutcome(slot, 0, std::string());
    ShowFinalBox(report, PromptIcon::Information);
    EndLaneSlot(n, true, status);
    return kResultSuccess;
}

int FailureEnd(LaneContext& lane, int code) {
    const int n = lane.n;
    Lane& slot = lane.Row();
    int32_t entry = slot.nHandleIndex;
    // Only an entry this lane was loading: one another lane is loading
    // stays with its loader.
    ThePool().ReleaseLoading(entry, n);
    ThePlatform().flash->FTL_DisconnectTarget(&lane.Row().hConnection);

    const int port = lane.Row().nComPort;
    // A Stop does not silence a lane that failed while writing the handset:
    // the technician must learn that it has to be upgraded again.
    const bool wasWriting = slot.bWriting.load() != 0;
    const LaneOutcome outcome =
        LaneEndOutcome(code, slot.nStopSignal.load() == STOP_SIGNAL, wasWriting);
    const bool stopped = outcome == LaneOutcome::kStopped;
    // A stop ends the stages with the mismatch's code: never its text.
    const std::string message =
        stopped ? std::string(kStoppedText)
        : code == kStatusModelMismatch
            ? FormatText("Target mode =%s,%s", PrintableText(lane.strModelPrefix).c_str(),
                         GetStatusMessage(code).c_str())
            : GetStatusMessage(code);
    const std::string report = stopped ? message : FormatText("[COM%d] ", port) + message;
    JournalEnd(lane, outcome, code, report);
    slot.bWriting = 0;
    RecordLaneOutcome(slot, code, message, wasWriting);
    bool quiet = stopped || code == kStatusOwnBoxShown1 || code == kStatusOwnBoxShown2 ||
                 code == kStatusRootedRefused;
    if (!quiet) ShowFinalBox(report, PromptIcon::Error);
    if (EndLaneSlot(n, false, "Ready")) slot.strScatter.Clear();
    return kResultFailure;
}

// A failure before anything was written to the handset (the port wait,
// the connect, the identification) that a new try on the same handset may
// mend: not a Stop, nor the technician's own refusal of a rooted handset.
bool MayTryAgain(const LaneContext& lane, int code) {
    if (LaneAt(lane.n).nStopSignal == STOP_SIGNAL || code == kStatusRootedRefused) return false;
    switch (lane.eReached) {
        case LaneStage::kStart:
        case LaneStage::kPortDiscovery:
        case LaneStage::kConnect:
        case LaneStage::kIdentification:
            return LaneAt(lane.n).bWriting == 0;
        default:
            return false;
    }
}

// The end of a try that is followed by another: its own attempt in the
// history, the row saying that the lane starts again, no final box.
void EndTry(LaneContext& lane, int code, int retries) {
    const int n = lane.n;
    ThePlatform().flash->FTL_DisconnectTarget(&LaneAt(n).hConnection);
    const int port = LaneAt(n).nComPort;
    const std::string message = GetStatusMessage(code);
    JournalEnd(lane, LaneOutcome::kFailed, code, FormatText("[COM%d] ", port) + message);
    LaneLog("Com %d: try %d of %d failed with %d before anything was written; trying again", port,
            lane.nTry, retries + 1, code);
    LaneAt(n).strStatus.Set(FormatText("Failed with %d before writing: trying again (%d of %d)",
                                        code, lane.nTry + 1, retries + 1));
}

}  // namespace

void BuildLaneRecords(LaneContext& lane) {
    const ProductRecord& product = lane.Product();
    lane.nSlaCustomer = static_cast<uint32_t>(product.nCustomerCode) + kCustomerCodeBase;

    // Every lane stores the same value; atomically, as lanes start together.
    std::atomic_ref<uint32_t>(g_nEmiMask).store(kEmiMaskValue);
    ConnectArg& c = lane.connectArg;
    c = ConnectArg{};
    c.pContext = &lane;
    c.nBromTimeoutA = kTimeoutValue;
    c.nBromTimeoutB = kTimeoutValue;
    c.nBromSyncCharA = kSyncChar;
    c.nBromSyncCharB = kSyncChar;
    c.nBromTimeoutC = kTimeoutValue;
    c.nBromStartCmdRetryCount = static_cast<uint32_t>(g_nBromStartCmdRetryCount.load());
    c.pfnBromStage = OnBromStage;
    c.bSpeedupBromBaudrate = g_bSpeedupBromBaudrate != 0 ? 1 : 0;
    c.hAuth = lane.Row().hAuth;
    c.pfnSlaChallenge = OnSlaChallenge;
    c.pfnSlaChallengeEnd = SlaChallengeEnd;
    c.hDA = product.nChipCode == 5 ? g_hDA6589 : g_hDA;
    c.pfnDaDownloadInit = OnDaDownloadInit;
    c.pfnDaDownloadProgress = OnDaDownloadProgress;
    c.nDaBaudIndex = kDaBaudIndex;
    c.pfnPreProcess = OnPreProcess;
    c.nDaOption = kDaOption;
    c.bNfiSelectCS1 = g_bNfiSelectCS1 != 0 ? 1 : 0;
    c.pEmiMask = &g_nEmiMask;
    c.nStorageKind = static_cast<uint32_t>(product.nStorageKind);
    c.hFirstDownload = LaneAt(0).hDownload;

    DownloadArg& d = lane.downloadArg;
    d = DownloadArg{};
    d.pContext = &lane;
    d.pfnFlashDownloadInit = OnFlashDownloadInit;
    d.pfnFlashDownloadProgress = OnFlashDownloadProgress;
    d.pfnBootloaderDownloadInit = OnBootloaderDownloadInit;
    d.pfnBootloaderDownloadProgress = OnBootloaderDownloadProgress;
    d.pfnPostProcess = OnPostProcess;
    d.pfnChecksumInit = OnChecksumInit;
    d.pfnChecksumProgress = OnChecksumProgress;
    d.pfnRegionWritten = OnRegionWritten;

    lane.rebootArg = RebootArg{};
}

int UpgradeThreadProc(int n) {
    if (!TheSlots().Holds(n)) return kResultFailure;
    Lane& slot = LaneAt(n);
    const int retries = TheInstallation().nRetryBeforeWrite;
    slot.place.Clear();
    for (int32_t attempt = 1;; ++attempt) {
        // A few kilobytes of buffers: kept off the thread's stack.
        auto lane = std::make_unique<LaneContext>();
        lane->n = n;
        lane->nMode = slot.nMode;
        lane->nTry = attempt;
        BuildLaneRecords(*lane);
        JournalBegin(*lane);
        slot.nInfoBlockLen = kInfoBlockLen;
        if (slot.pInfoBlock == nullptr) {
            slot.pInfoBlock = new uint8_t[kInfoBlockLen];
            std::memset(slot.pInfoBlock, 0xFF, kInfoBlockLen);
        }
        BeginLaneSummary(slot);
        int code = lane->nMode == MODE_GET_VERSION ? RunGetVersion(*lane) : RunUpgrade(*lane);
        EndLaneSummary(*lane, code);
        if (code != 0 && attempt <= retries && MayTryAgain(*lane, code)) {
            EndTry(*lane, code, retries);
            continue;
        }
        const int result = code == 0 ? SuccessEnd(*lane) : FailureEnd(*lane, code);
        if (const std::string notice = JournalFailingPosition(*lane); !notice.empty()) {
            LaneLog("%s", notice.c_str());
            slot.strStatus.Set(notice);
        }
        // Other tool processes may take the next handset on this port.
        ReleaseLanePortClaim(n);
        return result;
    }
}

}  // namespace pelmo
