// The command line's page view: keeps the cells the page controller writes
// and draws one line per served lane, in place on a terminal or as a line
// per change otherwise.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/page/page_view.h"

namespace pelmo::cli {

// How a lane's line is coloured on a terminal.
enum class LaneTone { kPlain, kDone, kFailed, kWaiting };

// "COM5  CUREF  1.0 -> 2.0  [#####---------------]  25%  00:00:12  1.52 MB/s,
// 0:42 left  status"; without the elapsed time, the speed and time left too.
std::string LaneLine(const PageRow& row, bool withElapsed);

// The same line in at most `columns` columns: the bar narrows first, then
// the versions go, then the commercial reference, and a status that still does not fit is cut with
// "…". With `colour`, the status is green, red or yellow for its tone.
std::string FitLaneLine(const PageRow& row, int columns, LaneTone tone, bool colour);

// "[#####-----...]" of `width` cells for a progress text such as "25%".
std::string ProgressBar(const std::string& progressText, int width);

// `text` in at most `columns` columns (UTF-8 characters), its end replaced
// by "…" when it is longer.
std::string CutText(const std::string& text, int columns);

// Columns of the terminal on `fd`; 80 when it does not say.
int TerminalColumns(int fd);
// Lines of the terminal on `fd`; 0 when it does not say.
int TerminalLines(int fd);

// The lanes of a frame that has room for `lines` lines (0: no limit): every
// served row while they fit, else the rows still under way (neither done
// nor failed) first, then the ended ones, in row order, with one line left
// for the count of those not shown.
struct BoardRows {
    std::vector<int> shown;
    int hiddenDone = 0;
    int hiddenFailed = 0;
    int hiddenUnderWay = 0;
};
BoardRows ChooseBoardRows(const std::set<int>& served, const std::vector<LaneTone>& tones,
                          int lines);
// "… and 12 more lanes: 9 done, 1 failed, 2 under way"; empty when none
// is left out.
std::string HiddenLanesLine(const BoardRows& rows);

// True when colours may be used on a terminal: NO_COLOR is unset or empty.
bool ColourAllowed();

class LaneBoard : public PageView {
  public:
    // `inPlace`: `out` is a terminal; the board then fits its width and
    // height (a bench of more lanes than it has lines shows those under
    // way), follows it when the window is resized, and colours where
    // ColourAllowed.
    LaneBoard(FILE* out, bool inPlace);
    ~LaneBoard() override;
    LaneBoard(const LaneBoard&) = delete;
    LaneBoard& operator=(const LaneBoard&) = delete;

    void ClearModels() override {}
    void AddModel(const std::string&) override {}
    void SetModelSelection(int) override {}
    void ShowModelPicture(int) override {}
    void SetUpList(const std::vector<PageColumnSpec>&) override { m_rows.clear(); }
    void AppendRow(const PageRow& cells) override { m_rows.push_back(cells); }
    void SetCellText(int row, int column, const std::string& text) override;
    void SetStatusLine(const std::string&) override {}
    void SetProgress(int) override {}
    void SetElapsedLabel(const std::string&) override {}
    void SetPortLabel(const std::string&) override {}
    void SetCaptionColour(int, CaptionColour) override {}
    void SetCaptionText(int, const std::string&) override {}
    void EnableButton(PageButton, bool) override {}

    // Rows that get a line: the rows lanes were started on.
    void Serve(int row) { m_served.insert(row); }
    const PageRow* Row(int row) const;
    // The tone of a served row's line.
    void SetTone(int row, LaneTone tone);
    // A line below the lanes on a terminal ("Total 3.04 MB/s"); empty: none.
    void SetFooter(const std::string& text) { m_footer = text; }

    // Draws the served rows. `restart`: something else was printed since
    // the last draw, so an in-place display starts below it.
    void Draw(bool restart);

  private:
    FILE* m_out;
    const bool m_bInPlace;
    const bool m_bColour;
    int m_nColumns = 80;
    int m_nLines = 0;
    std::vector<PageRow> m_rows;
    std::vector<LaneTone> m_tones;
    std::set<int> m_served;
    std::string m_footer;
    // Columns of each line of the last in-place frame.
    std::vector<int> m_drawnWidths;
    std::vector<std::string> m_lastPlain;
};

}  // namespace pelmo::cli
