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

// "COM5  CUREF  1.0 -> 2.0  [#####---------------]  25%  00:00:12  status"
std::string LaneLine(const PageRow& row, bool withElapsed);

// "[#####-----...]" of `width` cells for a progress text such as "25%".
std::string ProgressBar(const std::string& progressText, int width);

class LaneBoard : public PageView {
  public:
    LaneBoard(FILE* out, bool inPlace) : m_out(out), m_bInPlace(inPlace) {}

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

    // Draws the served rows. `restart`: something else was printed since
    // the last draw, so an in-place display starts below it.
    void Draw(bool restart);

  private:
    FILE* m_out;
    const bool m_bInPlace;
    std::vector<PageRow> m_rows;
    std::set<int> m_served;
    int m_nLinesDrawn = 0;
    std::vector<std::string> m_lastPlain;
};

}  // namespace pelmo::cli
