#include "gui/ui/port_list.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

#include "gui/ui/artwork.h"

namespace pelmo::gui {

namespace {

constexpr int kBadgeMargin = 2;
constexpr int kBadgePadding = 4;
constexpr int kGlyphSize = 12;

OutcomeGlyph GlyphOf(RowState state) {
    switch (state) {
        case RowState::kDone:
            return OutcomeGlyph::Tick;
        case RowState::kFailed:
            return OutcomeGlyph::Cross;
        case RowState::kStopped:
            return OutcomeGlyph::Stop;
        case RowState::kFinishingWrite:
        case RowState::kPlain:
            break;
    }
    return OutcomeGlyph::Warning;
}

// The room left for a badge's text in a cell `width` wide.
int BadgeTextWidth(int width) {
    return width - 2 * kBadgeMargin - 3 * kBadgePadding - kGlyphSize;
}

// A badge's text broken into lines at blanks to fit `width`.
QStringList WrapBadgeText(const QFontMetrics& metrics, int width, const QString& text) {
    QStringList lines;
    QString line;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        // A little short of the width: a drawn line measures a pixel or two
        // wider than its advance, and would be cut.
        if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width - 3) {
            lines << line;
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.isEmpty()) lines << line;
    return lines;
}

// "at high speed com 3 Download flash now..." names the stage after the
// port; where the cell is too narrow for both, the stage is what shows (the
// status line under the list keeps the whole text).
QString FitStatus(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    static const QLatin1String kPrefix("at high speed com ");
    if (text.startsWith(kPrefix)) {
        const int space = text.indexOf(QLatin1Char(' '), kPrefix.size());
        if (space > 0) return metrics.elidedText(text.mid(space + 1), Qt::ElideRight, width);
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

class PortListDelegate : public QStyledItemDelegate {
  public:
    explicit PortListDelegate(PortList* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const int row = index.row();
        const int column = index.column();
        const bool badge = m_list->BadgeColumn(row) == column;
        if (!badge && column != kColumnProgress) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The cell's background (the selection's, when selected), then the
        // bar or the badge over it.
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.icon = QIcon();
        const QWidget* widget = option.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
        if (badge) {
            painter->setFont(m_list->font());
            PaintOutcomeBadge(*painter, option.rect, m_list->Outcome(row),
                              m_list->Outcome(row).eState == RowState::kFinishingWrite);
            return;
        }
        QString text = index.data(Qt::DisplayRole).toString();
        QStyleOptionProgressBar bar;
        bar.initFrom(m_list);
        bar.rect = option.rect.adjusted(3, 3, -3, -3);
        bar.minimum = 0;
        bar.maximum = 100;
        QString number = text;
        number.chop(1);
        bar.progress = std::clamp(number.toInt(), 0, 100);
        bar.text = text;
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        bar.state |= QStyle::State_Horizontal;
        // The bar's own text colours, not the selection's.
        bar.palette = m_list->palette();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() == kColumnStatus && !option->text.isEmpty()) {
            const int margins =
                2 * (option->widget != nullptr
                         ? option->widget->style()->pixelMetric(QStyle::PM_FocusFrameHMargin,
                                                                nullptr, option->widget) +
                               1
                         : 3);
            option->text =
                FitStatus(option->text, option->fontMetrics, option->rect.width() - margins);
        }
    }

  private:
    PortList* m_list;
};

void SetColour(QTableWidgetItem* cell, const QColor& colour) {
    if (colour.isValid()) {
        cell->setForeground(colour);
    } else {
        cell->setData(Qt::ForegroundRole, QVariant());
    }
}

QString OutcomeNote(const RowOutcome& outcome) {
    if (outcome.eState == RowState::kPlain) return QString();
    const QString text = QString::fromStdString(outcome.strText);
    return outcome.strTip.empty()
               ? text
               : text + QStringLiteral(": ") + QString::fromStdString(outcome.strTip);
}

}  // namespace

QColor OutcomeTextColour(RowState state) {
    switch (state) {
        case RowState::kDone:
        case RowState::kFailed:
        case RowState::kStopped:
        case RowState::kFinishingWrite:
            return OutcomeColour(GlyphOf(state));
        case RowState::kPlain:
            break;
    }
    return QColor();
}

void PaintOutcomeBadge(QPainter& p, const QRect& rect, const RowOutcome& outcome, bool wrap) {
    if (outcome.eState == RowState::kPlain) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRect face = rect.adjusted(kBadgeMargin, kBadgeMargin, -kBadgeMargin, -kBadgeMargin);
    const QColor colour = OutcomeColour(GlyphOf(outcome.eState));
    p.setPen(colour.darker(120));
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(face).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    const QRectF glyph(face.left() + kBadgePadding, face.top() + (face.height() - kGlyphSize) / 2.0,
                       kGlyphSize, kGlyphSize);
    // On the badge's colour the disc is the glyph's ground: a lighter ring.
    PaintOutcomeGlyph(p, glyph, GlyphOf(outcome.eState), true);
    const QRect textRect(static_cast<int>(glyph.right()) + kBadgePadding, face.top(),
                         BadgeTextWidth(rect.width()), face.height());
    p.setPen(Qt::white);
    const QString text = QString::fromStdString(outcome.strText);
    if (wrap) {
        const QFontMetrics metrics = p.fontMetrics();
        const QStringList lines = WrapBadgeText(metrics, textRect.width(), text);
        int y = textRect.top() + (textRect.height() - lines.size() * metrics.height()) / 2;
        for (const QString& line : lines) {
            p.drawText(QRect(textRect.left(), y, textRect.width(), metrics.height()),
                       Qt::AlignVCenter | Qt::AlignLeft,
                       metrics.elidedText(line, Qt::ElideRight, textRect.width()));
            y += metrics.height();
        }
    } else {
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   p.fontMetrics().elidedText(text, Qt::ElideRight, textRect.width()));
    }
    p.restore();
}

int OutcomeBadgeWidth(const QFontMetrics& metrics, const QString& text) {
    return metrics.horizontalAdvance(text) + 2 * kBadgeMargin + 3 * kBadgePadding + kGlyphSize + 2;
}

int OutcomeBadgeHeight(const QFontMetrics& metrics, int width, const RowOutcome& outcome) {
    const QStringList lines =
        WrapBadgeText(metrics, BadgeTextWidth(width), QString::fromStdString(outcome.strText));
    return static_cast<int>(lines.size()) * metrics.height() + 2 * kBadgeMargin + 4;
}

PortList::PortList(QWidget* parent) : QTableWidget(parent) {
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    verticalHeader()->setVisible(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setStretchLastSection(false);
    setIconSize(QSize(16, 15));
    setItemDelegate(new PortListDelegate(this));
    // The selection stays visible while another control has the focus.
    QPalette pal = palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight,
                 pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                 pal.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(pal);
    // A notice wrapped over lines needs the row's height for its width.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
        for (int row = 0; row < rowCount(); ++row) FitRowHeight(row);
    });
}

QString PortList::CellText(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    return cell != nullptr ? cell->text() : QString();
}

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
    ShowTips(row);
    return true;
}

void PortList::ShowTips(int row) {
    const RowOutcome outcome = Outcome(row);
    const QString note = OutcomeNote(outcome);
    for (int column = 0; column < columnCount(); ++column) {
        QTableWidgetItem* cell = item(row, column);
        if (cell == nullptr) continue;
        if (column == BadgeColumn(row) || column == kColumnResult) {
            // The badge's cell: the message whole.
            cell->setToolTip(outcome.strTip.empty() ? cell->text()
                                                    : QString::fromStdString(outcome.strTip));
        } else {
            cell->setToolTip(note.isEmpty() || cell->text() == note
                                 ? cell->text()
                                 : cell->text() + QLatin1Char('\n') + note);
        }
    }
}

void PortList::SetRowOutcome(int row, const RowOutcome& outcome) {
    if (row < 0 || row >= rowCount()) return;
    if (m_outcomes.size() < static_cast<size_t>(rowCount()))
        m_outcomes.resize(static_cast<size_t>(rowCount()));
    m_outcomes[static_cast<size_t>(row)] = outcome;
    const QColor colour = OutcomeTextColour(outcome.eState);
    for (int column = 0; column < columnCount(); ++column) {
        if (QTableWidgetItem* cell = item(row, column)) SetColour(cell, colour);
    }
    SetRowImage(row, outcome.eState == RowState::kPlain
                         ? QIcon(ListImage(0))
                         : QIcon(ListImageWithOutcome(GlyphOf(outcome.eState))));
    ShowTips(row);
    FitRowHeight(row);
    viewport()->update();
}

RowOutcome PortList::Outcome(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= m_outcomes.size()) return RowOutcome{};
    return m_outcomes[static_cast<size_t>(row)];
}

int PortList::BadgeColumn(int row) const {
    const RowOutcome outcome = Outcome(row);
    if (outcome.eState == RowState::kPlain) return -1;
    // The notice of a write being finished is long: the status's room.
    if (outcome.eState == RowState::kFinishingWrite) return kColumnStatus;
    return columnCount() > kColumnResult && !isColumnHidden(kColumnResult) ? kColumnResult
                                                                           : kColumnStatus;
}

QString PortList::ShownText(int row, int column) const {
    if (column == BadgeColumn(row)) return QString::fromStdString(Outcome(row).strText);
    const QString text = CellText(row, column);
    if (column != kColumnStatus) return text;
    const int margins = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
    return FitStatus(text, fontMetrics(), columnWidth(column) - margins);
}

void PortList::FitRowHeight(int row) {
    const int plain = verticalHeader()->defaultSectionSize();
    const RowOutcome outcome = Outcome(row);
    int height = plain;
    if (outcome.eState == RowState::kFinishingWrite)
        height =
            std::max(plain, OutcomeBadgeHeight(fontMetrics(), columnWidth(kColumnStatus), outcome));
    if (rowHeight(row) != height) setRowHeight(row, height);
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
        auto* cell = new QTableWidgetItem(column < texts.size() ? texts[column] : QString());
        cell->setTextAlignment(Qt::AlignCenter);
        cell->setToolTip(cell->text());
        if (column == 0) cell->setIcon(icon);
        setItem(row, column, cell);
    }
    m_outcomes.resize(static_cast<size_t>(rowCount()));
}

void PortList::scrollContentsBy(int dx, int dy) {
    // Scrolling of any origin, from the wheel, the bar or code, moves the keyboard focus to the
    // list.
    if (!hasFocus()) setFocus(Qt::OtherFocusReason);
    QTableWidget::scrollContentsBy(dx, dy);
}

}  // namespace pelmo::gui
