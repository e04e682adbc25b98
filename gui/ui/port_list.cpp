/*
 * A read-only table that updates cells in place and keeps their colours and tips consistent.
 * SetCellText reports whether anything changed; the tone methods store a cell tip or a row note in
 * item data, and ShowTip works out the visible tip from them after each change. Cells must exist
 * before a tone or an image can be applied, so rows come from AppendRow or SetCellText first.
 */
#include "gui/ui/port_list.h"

#include <QHeaderView>

namespace pelmo::gui {

PortList::PortList(QWidget* parent) : QTableWidget(parent) {
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    verticalHeader()->setVisible(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setStretchLastSection(false);
    // Matches the 16 x 15 cell of the list images, which therefore appear unscaled.
    setIconSize(QSize(16, 15));
    // The selection stays visible while another control has the focus.
    QPalette pal = palette();
    // Copies the active colours as they are at construction.
    pal.setColor(QPalette::Inactive, QPalette::Highlight,
                 pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                 pal.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(pal);
}

namespace {
// The tip a cell keeps across text changes, and the row's note added to
// the tips of its other cells.
constexpr int kTipRole = Qt::UserRole + 1;
constexpr int kNoteRole = Qt::UserRole + 2;

// A cell's own tip wins. Otherwise the tip is the cell's text, with the row's note on a second
// line if there is one.
void ShowTip(QTableWidgetItem* cell) {
    const QString tip = cell->data(kTipRole).toString();
    if (!tip.isEmpty()) {
        cell->setToolTip(tip);
        return;
    }
    const QString note = cell->data(kNoteRole).toString();
    cell->setToolTip(note.isEmpty() ? cell->text() : cell->text() + QLatin1Char('\n') + note);
}

void SetColour(QTableWidgetItem* cell, const QColor& colour) {
    if (colour.isValid()) {
        cell->setForeground(colour);
    } else {
        // An empty variant removes the stored colour, so the cell falls back to the palette.
        cell->setData(Qt::ForegroundRole, QVariant());
    }
}
}  // namespace

QString PortList::CellText(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    return cell != nullptr ? cell->text() : QString();
}

// True means the table changed: a cell was created, even for an empty text, or its text differs.
// An equal text and a position outside the table both give false.
bool PortList::SetCellText(int row, int column, const QString& text) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return false;
    QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) {
        cell = new QTableWidgetItem;
        cell->setTextAlignment(Qt::AlignCenter);
        setItem(row, column, cell);
    } else if (cell->text() == text) {
        return false;
    }
    cell->setText(text);
    // The tip may contain the cell's text, so it has to be rebuilt with it.
    ShowTip(cell);
    return true;
}

void PortList::SetCellTone(int row, int column, const QColor& colour, const QString& tip) {
    QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) return;
    SetColour(cell, colour);
    // An empty tip clears the cell's own one and brings back the text and the row's note.
    cell->setData(kTipRole, tip);
    ShowTip(cell);
}

// Overwrites colours set by SetCellTone, so a cell's special tone must be applied after its row's.
// Cells with their own tip store the note but show it only once that tip is cleared.
void PortList::SetRowTone(int row, const QColor& colour, const QString& note) {
    for (int column = 0; column < columnCount(); ++column) {
        QTableWidgetItem* cell = item(row, column);
        if (cell == nullptr) continue;
        SetColour(cell, colour);
        cell->setData(kNoteRole, note);
        ShowTip(cell);
    }
}

QColor PortList::CellColour(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) return QColor();
    const QVariant colour = cell->data(Qt::ForegroundRole);
    return colour.isValid() ? colour.value<QBrush>().color() : QColor();
}

void PortList::SetRowImage(int row, const QIcon& icon) {
    if (QTableWidgetItem* cell = item(row, 0)) cell->setIcon(icon);
}

QIcon PortList::RowImage(int row) const {
    const QTableWidgetItem* cell = item(row, 0);
    return cell != nullptr ? cell->icon() : QIcon();
}

QString PortList::CellTip(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    return cell != nullptr ? cell->toolTip() : QString();
}

void PortList::AppendRow(const QStringList& texts, const QIcon& icon) {
    const int row = rowCount();
    insertRow(row);
    for (int column = 0; column < columnCount(); ++column) {
        // Missing texts give empty cells and surplus ones are ignored, so every column gets an
        // item that later calls can change.
        auto* cell = new QTableWidgetItem(column < texts.size() ? texts[column] : QString());
        cell->setTextAlignment(Qt::AlignCenter);
        cell->setToolTip(cell->text());
        if (column == 0) cell->setIcon(icon);
        setItem(row, column, cell);
    }
}

void PortList::scrollContentsBy(int dx, int dy) {
    // Scrolling of any origin, from the wheel, the bar or code, moves the keyboard focus to the
    // list.
    if (!hasFocus()) setFocus(Qt::OtherFocusReason);
    QTableWidget::scrollContentsBy(dx, dy);
}

}  // namespace pelmo::gui
