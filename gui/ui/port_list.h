// The page's port list: a report-style list with grid lines and whole-row
// selection that takes the keyboard focus when it is scrolled. Its cells
// cannot be edited. The Progress column is drawn as a bar with its
// percentage; a row's outcome as a badge (glyph and text on its colour)
// that reads on the selection too.
#pragma once

#include <QTableWidget>
#include <vector>

#include "core/page/page_view.h"

namespace pelmo::gui {

class PortList : public QTableWidget {
    Q_OBJECT
  public:
    explicit PortList(QWidget* parent = nullptr);

    int RowCount() const { return rowCount(); }
    QString CellText(int row, int column) const;
    // Writes the cell only when its shown text differs (exact comparison);
    // true when it wrote.
    bool SetCellText(int row, int column, const QString& text);
    QColor CellColour(int row, int column) const;
    // The image of a row's first cell.
    void SetRowImage(int row, const QIcon& icon);
    QIcon RowImage(int row) const;
    QString CellTip(int row, int column) const;
    // Appends a row of texts; the first cell carries `icon`.
    void AppendRow(const QStringList& texts, const QIcon& icon);

    // How the row's last command stands: the row's text takes its colour,
    // its image the glyph, every cell's tip names it, and one cell draws it
    // as a badge: Result while that column shows, else Status.
    void SetRowOutcome(int row, const RowOutcome& outcome);
    RowOutcome Outcome(int row) const;
    // The column whose cell draws the row's badge; -1 for none.
    int BadgeColumn(int row) const;
    // The text a cell draws: the badge's, or the cell's own as it fits.
    QString ShownText(int row, int column) const;

  protected:
    void scrollContentsBy(int dx, int dy) override;

  private:
    void ShowTips(int row);
    void FitRowHeight(int row);

    std::vector<RowOutcome> m_outcomes;
};

// The badge of an outcome in `rect`: glyph and text in white on its colour;
// a text that does not fit on one line is wrapped when `wrap`, else cut.
void PaintOutcomeBadge(QPainter& p, const QRect& rect, const RowOutcome& outcome, bool wrap);
// The width a badge needs to show `text` whole.
int OutcomeBadgeWidth(const QFontMetrics& metrics, const QString& text);
// The height a badge needs for `outcome` in a cell `width` wide.
int OutcomeBadgeHeight(const QFontMetrics& metrics, int width, const RowOutcome& outcome);
// A row's colour for its outcome; invalid for a plain row.
QColor OutcomeTextColour(RowState state);

}  // namespace pelmo::gui
