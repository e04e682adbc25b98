// The upgrade page without its drawing: initialisation of every
// flash-library handle of the process, the command handlers and the 200 ms
// refresh from the slot table into a PageView. The Qt page and the command
// line both drive one PageController and only draw what it tells the view.
//
// Threads: every member runs on the UI thread. The controller never waits
// on a lane, except in ShutDownPage, which joins them all.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/page/page_view.h"
#include "core/platform_api/flash_library.h"

namespace pelmo {

// Texts of the page.
constexpr const char* kNewRowText = "New";
constexpr const char* kNotAvailableText = "N/A";
constexpr const char* kZeroElapsedText = "00:00:00";
constexpr const char* kNewRowStatusText = "use new com port";
constexpr const char* kUseNewPortText = "Use new port";
constexpr const char* kUploadNckFailedText = "Upload NCK failed,please check your net work";
// The step captions' words, spaced alike ("Step n / 3: ..."); the label
// draws the lines within its own margin.
constexpr const char* kCaptionTexts[kCaptionCount] = {
    "Step 1 / 3: Select\nCOM port",
    "Step 2 / 3: Click Upgrade\nButton",
    "Step 3 / 3: Connect handset",
};
constexpr CaptionColour kCaptionLit = {255, 0, 0};
constexpr CaptionColour kCaptionUnlit = {128, 128, 128};

// The list's columns as the page sets them up.
const std::vector<PageColumnSpec>& PageColumns();

// What the row and the status line say while a stopped lane still writes
// its handset: "Finishing the write on COM5: do not unplug".
std::string FinishingWriteText(int port);

// What the technician is told when an Upgrade starts: kUncheckedPackageText
// while the lanes flash a local package that nothing checks; else empty.
std::string UpgradeNotice();

// What a row shows of its slot at one tick. An ended command keeps its
// outcome and its elapsed time, frozen at the lane's end, until the slot's
// next command; a done row also keeps 100 %. UI thread.
struct RowFigures {
    std::string strElapsed;  // "%H:%M:%S"
    int nProgress = 0;       // 0..100
    std::string strStatus;
    std::string strResult;
    RowOutcome outcome;
    // A stopped lane still writes the handset: no command may start on the
    // slot, and the status line says so.
    bool bFinishingWrite = false;
};
RowFigures RowFiguresOf(int slot, int64_t nowSeconds, int64_t nowMs);

// What the page calls outside itself. DefaultPageServices
// (platform/assembly/page_services.h) gives the system's own; tests replace
// single entries.
struct PageServices {
    // The lane body, run on the lane's thread with its slot by value.
    std::function<void(int)> runLane;
    // Start-up upload of NCK files left from earlier runs; false when an
    // upload program could not be started.
    std::function<bool()> uploadNckFiles;
    // The timer's 16:00:00 trigger with the local time of the tick; runs
    // the daily upload at most once per run and reports its failure.
    std::function<void(const std::tm&)> dailyNckUpload;
    // The start-up disk-space check.
    std::function<void()> checkDiskSpace;
    // Registered on every download handle with the slot index as argument.
    RemoteFileLengthCallback pfnRemoteFileLength = nullptr;
    RemoteFileReadCallback pfnRemoteFileRead = nullptr;
    RemoteFileReadPartCallback pfnRemoteFileReadPart = nullptr;
};

class PageController {
  public:
    PageController(PageView& view, PageServices services);
    PageController(const PageController&) = delete;
    PageController& operator=(const PageController&) = delete;

    // Page initialisation after the login, before the refresh timer starts:
    // handles, callbacks, authentication and DA files, debug logs, the list
    // with its "New" row, the empty pool, the upgrade history (one box lists
    // the upgrades an earlier run left interrupted), the start-up NCK upload
    // and the disk-space check. Failures show their messages; the page opens
    // anyway.
    void OnInitDialog();

    // Commands on the current slot. Ignored while it is busy. An Upgrade
    // that starts sets the view's notice to UpgradeNotice().
    void OnUpgrade();
    void OnGetVersion();
    void OnStop();
    // The user selected `row` of the list; -1 for no selection.
    void OnClickList(int row);
    // The user picked position `index` of the "Product Models" box.
    void SelectProductModel(int index);
    // The page became visible.
    void OnShowWindow();
    // One 200 ms refresh.
    void OnTimer();

    int CurrentSlot() const { return m_nCurSlot; }
    int RowCount() const { return static_cast<int>(m_rows.size()); }

  private:
    void AppendRow(const PageRow& cells);
    void SetCell(int row, int column, const std::string& text);
    void SetRowOutcome(int row, const RowOutcome& outcome);
    void ShowSlotModel(int slot);
    void ApplyStepCaptions(int slot);
    bool StartCommand(int32_t mode, PageButton button);

    PageView& m_view;
    PageServices m_services;
    int m_nCurSlot = 0;
    std::string m_strStatusLine;
    // What the view shows, so that only changed texts are written.
    std::vector<PageRow> m_rows;
    std::vector<RowOutcome> m_outcomes;
    bool m_bStatusLineShown = false;
    std::string m_strStatusLineShown;
    int m_nProgressShown = -1;
    int m_nModelSelection = -1;
};

// Application exit, UI thread: stops every running lane and waits for all of
// them, writes the user name back, then destroys the download handles and
// frees the slots' buffers, which the lanes used until they ended.
void ShutDownPage();

}  // namespace pelmo
