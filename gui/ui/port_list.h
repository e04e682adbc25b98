// The page's port list: a report-style list with grid lines and whole-row
// selection that takes the keyboard focus when it is scrolled. Its cells
// cannot be edited.
#pragma once

#include <QTableWidget>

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
    // The text colour of a cell (invalid: the list's own) and its tool tip
    // (empty: the cell's text).
    void SetCellTone(int row, int column, const QColor& colour, const QString& tip);
    // Every cell of a row in `colour`; `note` (empty: none) follows the
    // text in the tips of the cells without a tip of their own.
    void SetRowTone(int row, const QColor& colour, const QString& note);
    QColor CellColour(int row, int column) const;
    // The image of a row's first cell.
    void SetRowImage(int row, const QIcon& icon);
    QIcon RowImage(int row) const;
    QString CellTip(int row, int column) const;
    // Appends a row of texts; the first cell carries `icon`.
    void AppendRow(const QStringList& texts, const QIcon& icon);

  protected:
    void scrollContentsBy(int dx, int dy) override;
};

}  // namespace pelmo::gui
