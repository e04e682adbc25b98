// A page view that keeps what it was told, like the controls would, and
// records every write so tests can see which texts were (re)written.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/page/page_view.h"

namespace pelmo::test {

// Two kinds of members sit side by side: the current state, such as `rows` and `buttons`, and logs
// that grow with each call, such as `cellWrites`. Tests compare the state for what is visible and
// the logs for what was written again.
class FakePageView : public PageView {
  public:
    struct CellWrite {
        int row;
        int column;
        std::string text;
    };

    std::vector<std::string> models;
    int modelSelection = -1;
    std::vector<int> pictures;
    std::vector<PageColumnSpec> columns;
    std::vector<PageRow> rows;
    std::vector<CellWrite> cellWrites;
    std::vector<std::string> statusLines;
    std::vector<std::string> notices;
    std::vector<int> progressWrites;
    std::vector<std::string> elapsedLabels;
    std::vector<std::string> portLabels;
    CaptionColour captionColours[kCaptionCount] = {};
    int captionColourWrites = 0;
    std::vector<std::pair<int, std::string>> captionTexts;
    struct OutcomeWrite {
        int row;
        RowOutcome outcome;
    };
    std::vector<OutcomeWrite> outcomeWrites;
    // Reading a button through operator[] before any write creates it as false, so "disabled" and
    // "never set" look alike here; `buttonWrites` tells them apart.
    std::map<PageButton, bool> buttons;
    std::vector<std::pair<PageButton, bool>> buttonWrites;

    void ClearModels() override { models.clear(); }
    void AddModel(const std::string& name) override { models.push_back(name); }
    void SetModelSelection(int index) override { modelSelection = index; }
    void ShowModelPicture(int bitmapId) override { pictures.push_back(bitmapId); }
    void SetUpList(const std::vector<PageColumnSpec>& c) override { columns = c; }
    void AppendRow(const PageRow& cells) override { rows.push_back(cells); }
    void SetCellText(int row, int column, const std::string& text) override {
        // at() throws for a row that was never appended or a column outside it, so a write to a
        // missing cell fails the test.
        rows.at(row).at(column) = text;
        cellWrites.push_back({row, column, text});
    }
    void SetRowOutcome(int row, const RowOutcome& outcome) override {
        outcomeWrites.push_back({row, outcome});
    }
    void SetStatusLine(const std::string& text) override { statusLines.push_back(text); }
    void SetNotice(const std::string& text) override { notices.push_back(text); }
    void SetProgress(int position) override { progressWrites.push_back(position); }
    void SetElapsedLabel(const std::string& text) override { elapsedLabels.push_back(text); }
    void SetPortLabel(const std::string& text) override { portLabels.push_back(text); }
    // The index is not checked; it has to lie between 0 and kCaptionCount - 1.
    void SetCaptionColour(int caption, CaptionColour colour) override {
        captionColours[caption] = colour;
        ++captionColourWrites;
    }
    void SetCaptionText(int caption, const std::string& text) override {
        captionTexts.emplace_back(caption, text);
    }
    void EnableButton(PageButton button, bool enabled) override {
        buttons[button] = enabled;
        buttonWrites.emplace_back(button, enabled);
    }

    std::string Cell(int row, int column) const { return rows.at(row).at(column); }
    // Empties most of the logs but keeps the state, so a following tick shows just its own writes.
    // Notices and pictures are kept as well; a test that counts notices clears them itself.
    void ForgetWrites() {
        cellWrites.clear();
        outcomeWrites.clear();
        statusLines.clear();
        progressWrites.clear();
        elapsedLabels.clear();
        portLabels.clear();
        captionColourWrites = 0;
        captionTexts.clear();
        buttonWrites.clear();
    }
};

}  // namespace pelmo::test
