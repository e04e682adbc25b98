// What the upgrade page draws. The page controller decides every text,
// colour and enable state; a front end (Qt widgets, the command line) only
// draws what it is told. All calls come from the UI thread, never from a
// lane, and none may block.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmo {

// Columns of the port list.
enum PageColumn : int {
    kColumnComPort = 0,
    kColumnModel,
    kColumnCuRef,
    kColumnOriginalVer,
    kColumnAvailableVer,
    kColumnElapsed,
    kColumnProgress,
    kColumnStatus,
    // How the slot's last command ended, or its download's speed and time
    // left while it runs (LaneResultText).
    kColumnResult,
    kColumnCount
};

using PageRow = std::array<std::string, kColumnCount>;

struct PageColumnSpec {
    const char* strHeading;
    int nWidthPercent;  // of the list's width when it is set up, rounded down
    // The widest text the column usually holds (nullptr: not known before
    // the rows come). A view short of room gives the column no more than it
    // needs for this and its heading; a longer text is cut, whole in its tip.
    const char* strWidest = nullptr;
};

enum class PageButton { kGetVersion, kUpgrade, kStop };

struct CaptionColour {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    bool operator==(const CaptionColour&) const = default;
};

constexpr int kCaptionCount = 3;

// How a row's last command stands, as the row shows it until the row's
// next command: by its text, an icon and a colour.
enum class RowState {
    kPlain,    // no command yet, or one that runs
    kDone,     // "Done 00:03:12", green, a tick
    kFailed,   // "Failed (3023)", red, a cross; the message in the tip
    kStopped,  // "Stopped"
    // Stopped while it writes the handset: the write goes on to its end
    // ("Finishing the write on COM5: do not unplug").
    kFinishingWrite,
};

struct RowOutcome {
    RowState eState = RowState::kPlain;
    std::string strText;  // empty for kPlain
    std::string strTip;   // the failure's message; empty otherwise
    bool operator==(const RowOutcome&) const = default;
};

class PageView {
  public:
    virtual ~PageView() = default;

    // "Product Models" box: emptied, then filled so that a position equals
    // the product record's index.
    virtual void ClearModels() = 0;
    virtual void AddModel(const std::string& displayName) = 0;
    virtual void SetModelSelection(int index) = 0;
    // The picture next to the box: the product record's nBitmapId.
    virtual void ShowModelPicture(int bitmapId) = 0;

    // The port list: centred columns with grid lines and whole-row
    // selection; the last column is widened to fill the list.
    virtual void SetUpList(const std::vector<PageColumnSpec>& columns) = 0;
    virtual void AppendRow(const PageRow& cells) = 0;
    // Row and column always name an existing cell.
    virtual void SetCellText(int row, int column, const std::string& text) = 0;
    // How the row's last command stands; written when it changes. A view
    // shows it in the row at every size (the Result column, or in the
    // Status column's place while Result has no room). A view without
    // colours or icons may ignore it: the texts are in the cells too.
    virtual void SetRowOutcome(int row, const RowOutcome& outcome) {
        (void)row;
        (void)outcome;
    }

    virtual void SetStatusLine(const std::string& text) = 0;
    // A notice for the technician that asks nothing and must not hold the
    // page up: shown beside the lanes until the next notice replaces it;
    // empty takes it away. A view with no place for it may ignore it.
    virtual void SetNotice(const std::string& text) { (void)text; }
    // 0..100.
    virtual void SetProgress(int position) = 0;
    // "Elapsed time" label, "%H:%M:%S".
    virtual void SetElapsedLabel(const std::string& text) = 0;
    // Label next to "Current: ": "COM%d", "Use new port" or empty.
    virtual void SetPortLabel(const std::string& text) = 0;

    // Step captions 0..2. A colour change is kept and shows at the caption's
    // next repaint; setting the text repaints it with the colour last set.
    virtual void SetCaptionColour(int caption, CaptionColour colour) = 0;
    virtual void SetCaptionText(int caption, const std::string& text) = 0;

    virtual void EnableButton(PageButton button, bool enabled) = 0;
};

}  // namespace pelmo
