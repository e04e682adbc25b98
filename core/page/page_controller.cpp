#include "core/page/page_controller.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/formats/package_manifest.h"
#include "core/lane/lane_figures.h"
#include "core/lane/lane_journal.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/messages/printable_text.h"
#include "core/page/status_bar.h"
#include "core/platform_api/platform.h"
#include "core/ports/bench_positions.h"
#include "core/settings/settings.h"
#include "core/stages/connect.h"

namespace pelmo {

namespace {

// Regions whose contents a download keeps unless the set brings its own.
constexpr const char* kKeepRegions[] = {"CUSTPACK", "CUSTPACK1", "CACHE", "FAT", "USERDATA"};
constexpr uint32_t kKeepAttribute = 8;

// Without an eboot library the line is dropped, so logging can never stop a caller.
void LogLine(const char* line) {
    if (EbootLibrary* eboot = ThePlatform().eboot) eboot->EbootLogLine(line);
}

// Without a prompt the text is dropped and the caller simply goes on.
void ShowMessage(const std::string& text) {
    if (Prompt* prompt = ThePlatform().prompt) prompt->MessageBox(text, PromptIcon::None);
}

// Falls back to the system time when the platform has no clock, so the result is usable either
// way.
int64_t NowSeconds() {
    Clock* clock = ThePlatform().clock;
    return clock != nullptr ? clock->Now() : static_cast<int64_t>(std::time(nullptr));
}

std::tm LocalTimeOf(int64_t t) {
    if (Clock* clock = ThePlatform().clock) return clock->LocalTime(t);
    time_t tt = static_cast<time_t>(t);
    std::tm out{};
    localtime_r(&tt, &out);
    return out;
}

// A port read from g_VComPortArray has at most five digits, so "COM65535" with its terminator fits
// the buffer easily.
std::string ComText(int port) {
    char text[16];
    std::snprintf(text, sizeof text, "COM%d", port);
    return text;
}

std::string OrNotAvailable(std::string text) {
    return text.empty() ? std::string(kNotAvailableText) : text;
}

// "%H:%M:%S" of a duration; hours of the day part, so it wraps after 24 h.
// A start in the future (clock set back) shows zero.
std::string FormatElapsed(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[16];
    // Example: 90061 seconds are 25 h 1 min 1 s; 25 % 24 gives 1, so the text is "01:01:01".
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

// The index the model box shows for a slot: its nProductModel, treated as 0
// outside the table.
int SlotModelIndex(int n) {
    int32_t index = LaneAt(n).nProductModel.load();
    return (index >= 0 && index < TheSettings().nProductCount.load() && index < kMaxProducts)
               ? index
               : 0;
}

// The cells are given by position and must stay in the order of PageColumn. `productSlot` is the
// slot whose model the row shows at first, which need not be the new row's own slot.
PageRow NewRow(int productSlot) {
    return {kNewRowText,
            SlotProduct(productSlot).strDisplayName,
            kNotAvailableText,
            kNotAvailableText,
            kNotAvailableText,
            kZeroElapsedText,
            "0%",
            kNewRowStatusText,
            ""};
}

}  // namespace

// The order must match PageColumn, because SetCell addresses the view's columns by those
// enumerators. The list is built at the first call and lives until exit, so the reference stays
// valid.
const std::vector<PageColumnSpec>& PageColumns() {
    static const std::vector<PageColumnSpec> columns = {
        {"COM Port", 12, "COM99"},
        {"Model", 12},
        {"Comm Ref", 18, "QX71EU0100001"},
        {"Original Ver", 13, "0011231"},
        {"Available Ver", 13, "0011231"},
        {"Elapsed", 10, "00:00:00"},
        {"Progress", 7, "100%"},
        {"Status", 22, "Wait to switch to high speed com port..."},
        {"Result", 14, "Failed (10045)"},
    };
    return columns;
}

std::string FinishingWriteText(int port) {
    return "Finishing the write on " + ComText(port) + ": do not unplug";
}

RowFigures RowFiguresOf(int n, int64_t now, int64_t nowMs) {
    RowFigures row;
    const Lane& s = LaneAt(n);
    const bool busy = s.bBusy.load() != 0;
    const LaneFigures f = LaneFiguresAt(n, nowMs);
    const bool ended = f.eOutcome == LaneOutcome::kDone || f.eOutcome == LaneOutcome::kFailed ||
                       f.eOutcome == LaneOutcome::kStopped;
    // Stop cleared the slot at once, but the lane writes on to the end of
    // the information block; only its end says how it went.
    row.bFinishingWrite = f.eOutcome == LaneOutcome::kStopped && s.bWriting.load() != 0;

    if (row.bFinishingWrite) {
        row.strElapsed = FormatElapsed(now - f.tStart);
    } else if (ended) {
        // Frozen at the lane's end, for this row alone, also while its
        // final box waits.
        row.strElapsed = FormatElapsed(f.TotalSeconds());
    } else {
        row.strElapsed = FormatElapsed(busy ? now - s.tStart.load() : 0);
    }

    int progress = s.nProgress.load();
    if (f.eOutcome == LaneOutcome::kDone && !busy) progress = 100;
    row.nProgress = progress < 0 ? 0 : (progress > 100 ? 100 : progress);

    if (row.bFinishingWrite) {
        row.strStatus = FinishingWriteText(LaneAt(n).nComPort.load());
        row.outcome = {RowState::kFinishingWrite, row.strStatus, std::string()};
        return row;
    }
    row.strStatus = s.strStatus.Get();
    row.strResult = LaneResultText(f);
    switch (f.eOutcome) {
        case LaneOutcome::kDone:
            row.outcome = {RowState::kDone, row.strResult, std::string()};
            break;
        case LaneOutcome::kFailed:
            row.outcome = {RowState::kFailed, row.strResult, f.strMessage};
            break;
        case LaneOutcome::kStopped:
            row.outcome = {RowState::kStopped, row.strResult, std::string()};
            break;
        case LaneOutcome::kNone:
        case LaneOutcome::kRunning:
            break;
    }
    return row;
}

// The view is kept by reference and must outlive the controller.
PageController::PageController(PageView& view, PageServices services)
    : m_view(view), m_services(std::move(services)) {}

void PageController::OnInitDialog() {
    TheSettings().bUpdateFromFota = 1;

    m_view.ClearModels();
    int32_t productCount = TheSettings().nProductCount.load();
    for (int32_t i = 0; i < productCount && i < kMaxProducts; ++i) {
        m_view.AddModel(g_ProductTable[i].strDisplayName);
    }

    if (FlashLibrary* flash = ThePlatform().flash) {
        if (flash->FTL_CreateDAHandle(&g_hDA) != 0) LogLine("create DA handle failed");
        if (flash->FTL_CreateDAHandle(&g_hDA6589) != 0) LogLine("create DA 6589 handle failed");
        for (int i = 0; i < TheSlots().Size(); ++i) {
            if (flash->FTL_CreateReadbackHandle(&LaneAt(i).hReadback) != 0) {
                LogLine("create readback handle failed");
            }
        }
        for (int i = 0; i < TheSlots().Size(); ++i) {
            if (flash->FTL_CreateDownloadHandle(&LaneAt(i).hDownload) != 0) {
                LogLine("create download handle failed");
            }
            // The callbacks learn which lane's download handle asks from the
            // argument: the slot index.
            flash->FTL_SetRemoteFileCallbacks(LaneAt(i).hDownload, m_services.pfnRemoteFileLength,
                                              m_services.pfnRemoteFileRead,
                                              m_services.pfnRemoteFileReadPart,
                                              reinterpret_cast<void*>(static_cast<intptr_t>(i)));
            if (flash->FTL_CreateAuthHandle(&LaneAt(i).hAuth) != 0) {
                LogLine("create auth handle failed");
            }
            LoadAuthFile(i);
            for (const char* region : kKeepRegions) {
                flash->FTL_SetRegionAttribute(LaneAt(i).hDownload, region, kKeepAttribute);
            }
            flash->FTL_ApplyRegionAttributes(LaneAt(i).hDownload);
        }
    } else {
        LogLine("no flash library: no handles created");
    }

    ApplyDebugLogging();

    m_view.SetUpList(PageColumns());
    AppendRow(NewRow(0));

    InitPool();

    if (ThePlatform().flash != nullptr) {
        if (!g_strDaFile.empty()) LoadDaFile(g_hDA, g_strDaFile, false, false);
        if (!g_strDa6589File.empty()) LoadDaFile(g_hDA6589, g_strDa6589File, false, false);
    }

    // Before any lane: the attempts of a run that died are marked now, and
    // the technician learns which handsets were left half-written.
    std::vector<AttemptRecord> interrupted;
    OpenUpgradeHistory(&interrupted);
    const std::string notice = InterruptedUpgradesText(interrupted);
    if (Prompt* prompt = ThePlatform().prompt; prompt != nullptr && !notice.empty()) {
        prompt->MessageBox(notice, PromptIcon::Warning);
    }

    if (m_services.uploadNckFiles && !m_services.uploadNckFiles()) {
        ShowMessage(kUploadNckFailedText);
    }
    if (m_services.checkDiskSpace) m_services.checkDiskSpace();
}

bool PageController::StartCommand(int32_t mode, PageButton button) {
    int s = m_nCurSlot;
    Lane& slot = LaneAt(s);
    // bWriting outlives bBusy when Stop came during a write.
    if (slot.bBusy.load() != 0 || slot.bWriting.load() != 0) return false;
    m_view.EnableButton(button, false);
    if (!m_services.runLane) {
        LogLine("no lane body: command ignored");
        return false;
    }
    // The slot is idle, so the page may write it. The step is set before the
    // thread exists so that the lane's own later step change stands.
    int32_t oldStep = slot.nStep.load();
    if (mode == MODE_UPGRADE) {
        slot.nStep = kStepConnectHandset;
        slot.bStepDirty = 1;
    } else {
        slot.strCuRef.Clear();
        slot.strOriginalVer.Clear();
        slot.strAvailableVer.Clear();
    }
    // The lane gets the slot by value: a click on another row right after
    // the command cannot change the slot it serves.
    if (!StartLane(s, mode, m_services.runLane)) {
        LogLine("start upgrade thread failed");
        if (mode == MODE_UPGRADE) {
            slot.nStep = oldStep;
            slot.bStepDirty = 1;
        }
        return false;
    }
    return true;
}

std::string UpgradeNotice() {
    if (TheSettings().bUpdateFromFota != 0 || !LanePackageUnchecked()) return std::string();
    return kUncheckedPackageText;
}

void PageController::OnUpgrade() {
    if (StartCommand(MODE_UPGRADE, PageButton::kUpgrade)) m_view.SetNotice(UpgradeNotice());
}

void PageController::OnGetVersion() {
    StartCommand(MODE_GET_VERSION, PageButton::kGetVersion);
}

void PageController::OnStop() {
    StopSlot(m_nCurSlot);
}

void PageController::OnClickList(int row) {
    if (row < 0 || row >= RowCount() || !TheSlots().Holds(row)) return;
    m_nCurSlot = row;
    g_nStatusBarSlot = row;
    Lane& slot = LaneAt(row);
    // A running lane's slot is written only by that lane (and Stop), so a
    // busy row keeps its model and step.
    bool idle = slot.bBusy.load() == 0;

    std::string label;
    uint16_t port = LaneAt(row).nComPort.load();
    uint16_t portCount = TheSlots().nPortCount.load();
    if (port != 0) {
        label = ComText(port);
    } else if (portCount != 0) {
        label = kUseNewPortText;
        int source = std::min(portCount - 1, TheSlots().Size() - 1);
        if (idle) {
            slot.nProductModel = LaneAt(source).nProductModel.load();
            SetCell(row, kColumnModel, SlotProduct(row).strDisplayName);
        }
    }

    ShowSlotModel(row);
    m_view.SetPortLabel(label);

    if (idle && slot.nStep.load() == kStepChooseRow) slot.nStep = kStepRowChosen;
    slot.bStepDirty = 1;
}

void PageController::SelectProductModel(int index) {
    int n = m_nCurSlot;
    Lane& slot = LaneAt(n);
    if (slot.bBusy.load() != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "[COM%d] is busy! Don't change product now!",
                      LaneAt(n).nComPort.load());
        m_nModelSelection = SlotModelIndex(n);
        m_view.SetModelSelection(m_nModelSelection);
        ShowMessage(text);
        return;
    }
    if (index < 0 || index >= TheSettings().nProductCount.load() || index >= kMaxProducts) {
        // Not a position of the box: keep the slot's model.
        ShowSlotModel(n);
        return;
    }
    m_nModelSelection = index;
    m_view.ShowModelPicture(g_ProductTable[index].nBitmapId);
    slot.nProductModel = index;
    SetCell(n, kColumnModel, g_ProductTable[index].strDisplayName);
    LoadAuthFile(n);
}

void PageController::OnShowWindow() {
    ShowSlotModel(m_nCurSlot);
}

void PageController::ShowSlotModel(int n) {
    m_nModelSelection = SlotModelIndex(n);
    m_view.SetModelSelection(m_nModelSelection);
    m_view.ShowModelPicture(g_ProductTable[m_nModelSelection].nBitmapId);
}

void PageController::OnTimer() {
    const int c = m_nCurSlot;
    const Lane& cur = LaneAt(c);
    const int64_t now = NowSeconds();
    const int64_t nowMs = LaneFiguresNowMs();
    const RowFigures current = RowFiguresOf(c, now, nowMs);

    // 1. Status line.
    uint16_t curPort = LaneAt(c).nComPort.load();
    if (current.bFinishingWrite) {
        m_strStatusLine = current.strStatus;
    } else if (curPort == 0) {
        m_strStatusLine = cur.strStatus.Get();
    } else {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix,
                      cur.bLowBattery.load() == 1 ? "[COM%d](Low battery!) " : "[COM%d] ", curPort);
        m_strStatusLine = prefix + cur.strStatus.Get();
    }
    if (!m_bStatusLineShown || m_strStatusLineShown != m_strStatusLine) {
        m_view.SetStatusLine(m_strStatusLine);
        m_strStatusLineShown = m_strStatusLine;
        m_bStatusLineShown = true;
    }

    // 2. Progress bar.
    const int progress = current.nProgress;
    if (progress != m_nProgressShown) {
        m_view.SetProgress(progress);
        m_nProgressShown = progress;
    }

    // 3. Elapsed label. Each row's time stops at its own lane's end, so a
    // final box of one lane freezes no other.
    m_view.SetElapsedLabel(current.strElapsed);

    // 4. New rows. Lanes may find two ports within one tick, so the list
    // grows until it has a row per port plus the "New" row, at most one
    // per lane.
    const int portCount = TheSlots().nPortCount.load();
    const int lanes = TheSlots().Size();
    if (portCount != TheSlots().nPortCountSeen.load() && portCount < lanes) {
        LogLine("find new com port in on timer");
        TheSlots().nPortCountSeen = static_cast<uint16_t>(portCount);
        while (RowCount() < portCount + 1) AppendRow(NewRow(RowCount() - 1));
        if (m_nModelSelection == portCount - 1) {
            m_view.SetPortLabel(ComText(LaneAt(portCount - 1).nComPort.load()));
        }
    }

    // 5. Rows.
    for (int i = 0; i <= portCount && i < lanes && i < RowCount(); ++i) {
        const Lane& s = LaneAt(i);
        uint16_t port = LaneAt(i).nComPort.load();
        const std::string tag = PlaceTag(SlotPlaceOf(i));
        SetCell(i, kColumnComPort,
                port == 0 ? std::string(kNewRowText)
                          : ComText(port) + (tag.empty() ? std::string() : " " + tag));
        // Both come from the handset's information block.
        SetCell(i, kColumnCuRef, OrNotAvailable(PrintableText(s.strCuRef.Get())));
        SetCell(i, kColumnOriginalVer, OrNotAvailable(PrintableText(s.strOriginalVer.Get())));
        SetCell(i, kColumnAvailableVer, OrNotAvailable(s.strAvailableVer.Get()));
        const RowFigures row = i == c ? current : RowFiguresOf(i, now, nowMs);
        SetCell(i, kColumnElapsed, row.strElapsed);
        SetCell(i, kColumnProgress, std::to_string(row.nProgress) + "%");
        SetCell(i, kColumnStatus, row.strStatus);
        SetCell(i, kColumnResult, row.strResult);
        SetRowOutcome(i, row.outcome);
        ApplyStepCaptions(i);
    }

    // 6. Daily NCK upload.
    if (m_services.dailyNckUpload) m_services.dailyNckUpload(LocalTimeOf(now));

    // 7. Buttons. A slot whose stopped lane still writes takes no command:
    // the new lane would wait for the write and then find no handset.
    bool busy = cur.bBusy.load() != 0;
    m_view.EnableButton(PageButton::kGetVersion, !busy && !current.bFinishingWrite);
    m_view.EnableButton(PageButton::kUpgrade, !busy && !current.bFinishingWrite);
    m_view.EnableButton(PageButton::kStop, busy);
}

void PageController::ApplyStepCaptions(int n) {
    Lane& s = LaneAt(n);
    int lit;
    switch (s.nStep.load()) {
        case kStepChooseRow:
            lit = 0;
            break;
        case kStepRowChosen:
            lit = 1;
            break;
        case kStepConnectHandset:
            lit = 2;
            break;
        case kStepConnecting:
        case kStepConnected:
            lit = -1;
            break;
        default:
            return;
    }
    for (int k = 0; k < kCaptionCount; ++k) {
        m_view.SetCaptionColour(k, k == lit ? kCaptionLit : kCaptionUnlit);
    }
    if (s.bStepDirty.exchange(0) != 0) {
        for (int k = 0; k < kCaptionCount; ++k) m_view.SetCaptionText(k, kCaptionTexts[k]);
    }
}

void PageController::AppendRow(const PageRow& cells) {
    m_rows.push_back(cells);
    m_outcomes.push_back(RowOutcome{});
    m_view.AppendRow(cells);
}

void PageController::SetRowOutcome(int row, const RowOutcome& outcome) {
    if (row < 0 || row >= RowCount()) return;
    RowOutcome& shown = m_outcomes[row];
    if (shown == outcome) return;
    shown = outcome;
    m_view.SetRowOutcome(row, outcome);
}

// Cell texts have to go through here. A direct write to the view would leave the cache stale, and
// a later SetCell with the cached text would be skipped. The range check keeps PageView's rule
// that row and column name an existing cell.
void PageController::SetCell(int row, int column, const std::string& text) {
    if (row < 0 || row >= RowCount() || column < 0 || column >= kColumnCount) return;
    std::string& shown = m_rows[row][column];
    if (shown == text) return;
    shown = text;
    m_view.SetCellText(row, column, text);
}

void ShutDownPage() {
    StopAllLanesAndJoin();
    SaveUserName();
    FreeSlotsAtExit();
}

}  // namespace pelmo
