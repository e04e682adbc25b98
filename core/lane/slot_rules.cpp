#include "core/lane/slot_rules.h"

#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "core/lane/lane_figures.h"
#include "core/platform_api/platform.h"
#include "core/settings/ini_file.h"

namespace pelmo {

namespace {

bool ValidSlot(int n) {
    return TheSlots().Holds(n);
}

void ClearSlotTexts(Lane& s) {
    SharedText* texts[] = {&s.strCuRef,   &s.strOriginalVer, &s.strAvailableVer, &s.strScatter,
                           &s.strUboot,   &s.strBootimg,     &s.strRecovery,     &s.strAndroid,
                           &s.strLogo,    &s.strCustpack,    &s.strSecRO,        &s.strPreloader,
                           &s.strDspBl,   &s.strSecROName,   &s.strMbr,          &s.strEbr1,
                           &s.strEbr2,    &s.strEbr3,        &s.strEbr4,         &s.strMobileInfo,
                           &s.strImageT,  &s.strCache,       &s.strFat,          &s.strUsrdata,
                           &s.strCfgFile, &s.strPoolTag,     &s.strCuRefCopy};
    for (SharedText* t : texts) t->Clear();
}

void FreeSlotBuffers(Lane& s) {
    delete[] s.pImageBuf;
    s.pImageBuf = nullptr;
    s.nImageBufLen = 0;
    delete[] s.pInfoBlock;
    s.pInfoBlock = nullptr;
}

// Every worker the table holds, whatever the bench's count: no thread is
// left unjoined.
void JoinAllLanes() {
    for (int n = 0; n < kMaxSlots; ++n) {
        LaneWorker& w = LaneAt(n).worker;
        std::thread newest;
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            newest = std::move(w.newest);
        }
        if (newest.joinable()) newest.join();
    }
}

}  // namespace

int32_t BaudRateOfIndex(int32_t index) {
    static constexpr int32_t kRates[] = {921600, 460800, 230400, 115200, 57600, 38400, 19200};
    constexpr int32_t kCount = static_cast<int32_t>(sizeof kRates / sizeof kRates[0]);
    return (index >= 0 && index < kCount) ? kRates[index] : kRates[0];
}

void InitSlot(int n, int32_t baudIndex, int32_t productModel) {
    if (!ValidSlot(n)) return;
    Lane& s = LaneAt(n);
    s.nHandleIndex = -1;
    s.bBusy = 0;
    s.nBaudIndex = baudIndex;
    s.nProductModel = productModel;
    FreeSlotBuffers(s);
    ClearSlotTexts(s);
    s.nProgress = 0;
    s.nStopSignal = 0;
    s.tStart = 0;
    s.strStatus.Set("Ready.");
    s.bLowBattery = 0;
    s.nInfoBlockLen = 0;
    s.idRequest = IdBlockRequest{};
    s.nMode = MODE_UPGRADE;
    s.nStep = kStepChooseRow;
    s.bStepDirty = 1;
    s.bWriting = 0;
    LaneAt(n).nHsPort = 0;
    LaneAt(n).nComPort = 0;
}

void InitSlots(const IniDocument& settings) {
    for (int i = 0; i < TheSlots().Size(); ++i) {
        std::string section = "COM" + std::to_string(i);
        InitSlot(i, settings.ReadInt(section, "BaudRate", 0),
                 settings.ReadInt(section, "ProductModel", 0));
    }
    TheSlots().nPortCount = 0;
    TheSlots().nPortCountSeen = 0;
}

void InitPool() {
    ThePool().Reset();
}

bool StartLane(int n, int32_t mode, std::function<void(int)> body) {
    if (!ValidSlot(n) || !body) return false;
    Lane& s = LaneAt(n);
    if (s.bBusy != 0) return false;
    int32_t oldMode = s.nMode;
    int32_t oldProgress = s.nProgress;
    s.bBusy = 1;
    s.nMode = mode;
    s.nProgress = 0;
    if (!StartLaneThread(n, std::move(body))) {
        s.nProgress = oldProgress;
        s.nMode = oldMode;
        s.bBusy = 0;
        return false;
    }
    Clock* clock = ThePlatform().clock;
    s.tStart = clock != nullptr ? clock->Now() : static_cast<int64_t>(std::time(nullptr));
    return true;
}

void StopSlot(int s) {
    if (!ValidSlot(s)) return;
    Lane& slot = LaneAt(s);
    slot.nProgress = 0;
    slot.strStatus.Set("Ready");
    int32_t entry = slot.nHandleIndex;
    ThePool().ReleaseLoading(entry, s);
    {
        LaneWorker& w = slot.worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        w.nStopped = w.nStarted;
        slot.nStopSignal = STOP_SIGNAL;
        slot.bBusy = 0;
    }
    StopLaneFigures(s);
    slot.nStep = kStepChooseRow;
    slot.bStepDirty = 1;
}

bool EndLaneSlot(int n, bool success, const std::string& finalStatus) {
    if (!ValidSlot(n)) return false;
    LaneWorker& w = LaneAt(n).worker;
    std::lock_guard<std::mutex> lock(w.mutex);
    if (ThisLaneSlot() == n && ThisLaneSerial(n) != w.nStarted) return false;
    Lane& s = LaneAt(n);
    s.nProgress = 0;
    s.bBusy = 0;
    s.nStep = kStepChooseRow;
    s.bStepDirty = 1;
    s.strStatus.Set(finalStatus);
    if (success) s.bLowBattery = 0;
    return true;
}

void FreeSlotsAtExit() {
    FlashLibrary* flash = ThePlatform().flash;
    for (int i = 0; i < TheSlots().Size(); ++i) {
        if (LaneAt(i).hDownload != nullptr && flash != nullptr) {
            flash->FTL_DestroyDownloadHandle(LaneAt(i).hDownload);
            LaneAt(i).hDownload = nullptr;
        }
        FreeSlotBuffers(LaneAt(i));
    }
}

bool StartLaneThread(int n, std::function<void(int)> body) {
    if (!ValidSlot(n) || !body) return false;
    LaneWorker& w = LaneAt(n).worker;
    std::lock_guard<std::mutex> lock(w.mutex);
    uint64_t serial = w.nStarted + 1;
    auto previous = std::make_shared<std::thread>(std::move(w.newest));
    w.nAlive.fetch_add(1);
    try {
        w.newest = std::thread([n, serial, previous, body = std::move(body)]() {
            LaneWorker& self = LaneAt(n).worker;
            if (previous->joinable()) previous->join();
            {
                std::lock_guard<std::mutex> guard(self.mutex);
                if (self.nStopped >= serial) {  // stopped before it could run
                    self.nAlive.fetch_sub(1);
                    return;
                }
                LaneAt(n).nStopSignal = 0;
                LaneAt(n).bBusy = 1;
            }
            MarkThisThreadsLane(n, serial);
            body(n);
            MarkThisThreadsLane(-1, 0);
            self.nAlive.fetch_sub(1);
        });
    } catch (const std::system_error&) {
        w.newest = std::move(*previous);
        w.nAlive.fetch_sub(1);
        return false;
    }
    w.nStarted = serial;
    // Under the worker lock: the new lane cannot run, nor the previous one
    // end its command, before the figures belong to the new command.
    BeginLaneFigures(n, serial, LaneAt(n).nMode.load());
    return true;
}

bool LaneWorkerAlive(int n) {
    return ValidSlot(n) && LaneAt(n).worker.nAlive.load() > 0;
}

void StopAllLanesAndJoin() {
    for (int s = 0; s < TheSlots().Size(); ++s) {
        if (LaneAt(s).bBusy != 0) StopSlot(s);
    }
    JoinAllLanes();
}

void ResetSlotTableForTests() {
    JoinAllLanes();
    for (Lane& lane : TheSlots()) {
        LaneWorker& w = lane.worker;
        std::lock_guard<std::mutex> lock(w.mutex);
        w.nStarted = 0;
        w.nStopped = 0;
    }
    for (int i = 0; i < TheSlots().Size(); ++i) {
        InitSlot(i, 0, 0);
        LaneAt(i).hConnection = nullptr;
        LaneAt(i).hAuth = nullptr;
        LaneAt(i).hReadback = nullptr;
        LaneAt(i).hDownload = nullptr;
    }
    InitPool();
    ResetLaneFiguresForTests();
    TheSlots().nPortCount = 0;
    TheSlots().nPortCountSeen = 0;
    TheSlots().SetSize(kDefaultMaxHandsets);
    ThePool().SetFirstUseAhead(true);
    g_bHsSearchBusy = false;
    g_bFreezeElapsed = false;
    g_hDA = nullptr;
    g_hDA6589 = nullptr;
}

}  // namespace pelmo
