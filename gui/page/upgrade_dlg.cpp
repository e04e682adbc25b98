#include "gui/page/upgrade_dlg.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

#include "core/network/fota_signing.h"
#include "core/page/load_settings.h"
#include "core/settings/settings.h"
#include "gui/ui/artwork.h"
#include "gui/ui/dialog_units.h"
#include "gui/ui/label_static.h"
#include "gui/ui/port_list.h"
#include "gui/ui/skin_button.h"

namespace pelmo::gui {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* MakeStatic(QWidget* parent, const char* text, const QRect& rect, const char* id) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    if (id != nullptr) label->setObjectName(QString::fromLatin1(id));
    label->setGeometry(rect);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

}  // namespace

CUpgradeDlg::CUpgradeDlg(PageServices services, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("133"));
    LoadSettings(ToolFotaCallbacks());
    m_controller = std::make_unique<PageController>(*this, std::move(services));

    setFont(DialogFont());
    const DialogUnits du = DialogUnitsOf(font());
    // The template's size is the smallest; a larger page gives the list and
    // the status line the room it gains.
    m_baseSize = du.Size(kWidthDu, kHeightDu);
    setMinimumSize(m_baseSize);
    resize(m_baseSize);

    m_getVersion = new CSkinButton(QStringLiteral("Get Version"), this);
    m_getVersion->setObjectName(QStringLiteral("1008"));
    // Further right than its 178 units, so that "Use new port" has room
    // beside "Current: " at the page's font.
    m_getVersion->SetTemplateRect(du.Rect(196, 10, 52, 14));
    m_upgrade = new CSkinButton(QStringLiteral("Upgrade"), this);
    m_upgrade->setObjectName(QStringLiteral("1007"));
    m_upgrade->SetTemplateRect(du.Rect(344, 10, 55, 15));
    m_upgrade->setDefault(true);
    m_stop = new CSkinButton(QStringLiteral("Stop"), this);
    m_stop->setObjectName(QStringLiteral("1056"));
    m_stop->SetTemplateRect(du.Rect(416, 10, 52, 14));
    Anchor(m_upgrade, kRight);
    Anchor(m_stop, kRight);

    MakeStatic(this, "Current: ", du.Rect(113, 11, 28, 11), nullptr);
    // Up to the Get Version button rather than 29 units: "Use new port"
    // does not fit those at the page font.
    m_portLabel = MakeStatic(this, "COM0", du.Rect(143, 11, 52, 11), "2212");
    // The labels sit on the buttons' middle line.
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->y() < du.Y(30))
            label->move(label->x(), m_getVersion->geometry().center().y() - label->height() / 2);
    }

    m_modelGroup = new QGroupBox(QStringLiteral(" Product Models "), this);
    m_modelGroup->setGeometry(du.Rect(7, 7, 96, 187));
    Anchor(m_modelGroup, kTaller);
    m_models = new QComboBox(this);
    m_models->setObjectName(QStringLiteral("1009"));
    const QRect modelRect = du.Rect(16, 19, 77, 197);
    // The template's rectangle includes the open list; the closed box is
    // one line high.
    m_models->setGeometry(modelRect.x(), modelRect.y(), modelRect.width(), du.Y(14));
    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("1052"));
    m_picture->setGeometry(du.Rect(16, 39, 77, 144));
    m_picture->setFrameShape(QFrame::StyledPanel);
    m_picture->setFrameShadow(QFrame::Sunken);
    m_picture->setAlignment(Qt::AlignCenter);
    // The pane keeps its width; its picture takes the height it gains.
    Anchor(m_picture, kTaller);
    ShowModelPicture(kBitmapInitial);

    const QRect captionRects[kCaptionCount] = {du.Rect(114, 33, 108, 23), du.Rect(228, 33, 111, 23),
                                               du.Rect(351, 33, 111, 23)};
    const char* captionIds[kCaptionCount] = {"2230", "2231", "2232"};
    for (int i = 0; i < kCaptionCount; ++i) {
        auto* frame = new QFrame(this);
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setFrameShadow(QFrame::Sunken);
        frame->setGeometry(captionRects[i].adjusted(-2, -2, 2, 2));
        m_captions[i] = new CLabelStatic(QString::fromLatin1(kCaptionTexts[i]), this);
        m_captions[i]->setObjectName(QString::fromLatin1(captionIds[i]));
        m_captions[i]->setGeometry(captionRects[i]);
        Anchor(frame, kStay, i);
        Anchor(m_captions[i], kStay, i);
    }

    m_list = new PortList(this);
    m_list->setObjectName(QStringLiteral("1055"));
    m_list->setGeometry(du.Rect(113, 62, 355, 132));
    m_list->setFont(font());
    Anchor(m_list, kWider | kTaller);
    m_nListBaseWidth = m_list->width();
    connect(m_list->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { FitStatusColumn(); });

    Anchor(MakeStatic(this, "Status:", du.Rect(7, 202, 24, 11), nullptr), kDown);
    m_statusLine = MakeStatic(this, "Ready.", du.Rect(35, 202, 340, 11), "1057");
    Anchor(m_statusLine, kDown | kWider);
    Anchor(MakeStatic(this, "Elapsed time:", du.Rect(380, 202, 53, 11), nullptr), kRight | kDown);
    m_elapsed = MakeStatic(this, "00:00:00", du.Rect(433, 202, 35, 11), "2201");
    Anchor(m_elapsed, kRight | kDown);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("1012"));
    m_progress->setGeometry(du.Rect(7, 216, 461, 10));
    Anchor(m_progress, kDown | kWider);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    setTabOrder(m_models, m_getVersion);
    setTabOrder(m_getVersion, m_upgrade);
    setTabOrder(m_upgrade, m_stop);
    setTabOrder(m_stop, m_list);

    connect(m_upgrade, &QPushButton::clicked, this, [this] { m_controller->OnUpgrade(); });
    connect(m_getVersion, &QPushButton::clicked, this, [this] { m_controller->OnGetVersion(); });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_controller->OnStop(); });
    connect(m_models, &QComboBox::activated, this,
            [this](int index) { m_controller->SelectProductModel(index); });
    connect(m_list, &QAbstractItemView::clicked, this, [this] { OnListClicked(); });

    m_timer.setInterval(kTimerPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_controller->OnTimer(); });
}

CUpgradeDlg::~CUpgradeDlg() {
    m_timer.stop();
}

void CUpgradeDlg::OnInitDialog() {
    if (m_bInitialised) return;
    m_bInitialised = true;
    m_controller->OnInitDialog();
    m_timer.start();
}

void CUpgradeDlg::Anchor(QWidget* control, unsigned follow, int third) {
    m_anchored.push_back({control, control->geometry(), follow, third});
}

void CUpgradeDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int dx = std::max(0, width() - m_baseSize.width());
    const int dy = std::max(0, height() - m_baseSize.height());
    // Before the list takes its new size, over which the status column
    // then stretches.
    FitResultColumn();
    for (const Anchored& a : m_anchored) {
        QRect r = a.base;
        if (a.follow & kRight) r.translate(dx, 0);
        if (a.follow & kDown) r.translate(0, dy);
        if (a.follow & kWider) r.setWidth(r.width() + dx);
        if (a.follow & kTaller) r.setHeight(r.height() + dy);
        if (a.third >= 0) {
            // The step captions share the width gained in thirds.
            r.translate(a.third * dx / kCaptionCount, 0);
            r.setWidth(r.width() + dx / kCaptionCount);
        }
        a.control->setGeometry(r);
    }
    // The pictures are drawn for the frame's size.
    if (!m_hModelBitmap.isEmpty() &&
        m_hModelBitmap.begin()->size() != m_picture->contentsRect().size()) {
        m_hModelBitmap.clear();
        if (m_nShownBitmap != 0) ShowModelPicture(m_nShownBitmap);
    }
}

void CUpgradeDlg::FitResultColumn() {
    // The status comes first: the result column shows once the status can
    // hold its usual texts whole beside it, and takes the pixels the page
    // gains beyond that until a speed fits; the status takes the rest.
    // Until then a row's outcome is drawn in its Status cell.
    if (m_list->columnCount() <= kColumnResult || m_nResultMinWidth <= 0) return;
    const int dx = std::max(0, width() - m_baseSize.width());
    const int base = StatusBaseWidth();
    const int room = base + dx - std::max(m_nStatusWholeWidth, base);
    const bool shown = room >= m_nResultMinWidth;
    if (m_list->isColumnHidden(kColumnResult) == shown) {
        m_list->setColumnHidden(kColumnResult, !shown);
        // The rows' outcomes move between the Result and the Status cells.
        for (int row = 0; row < m_list->rowCount(); ++row)
            m_list->SetRowOutcome(row, m_list->Outcome(row));
    }
    if (shown) m_list->setColumnWidth(kColumnResult, std::min(m_nResultFullWidth, room));
}

int CUpgradeDlg::StatusBaseWidth() const {
    const QScrollBar* bar = m_list->verticalScrollBar();
    if (bar->maximum() <= bar->minimum()) return m_nStatusBaseWidth;
    return m_nStatusBaseWidth -
           m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
}

void CUpgradeDlg::FitStatusColumn() {
    if (m_list->columnCount() <= kColumnStatus || m_nStatusBaseWidth <= 0) return;
    const int width = StatusBaseWidth();
    if (width == m_nStatusFitWidth) return;
    m_nStatusFitWidth = width;
    // The stretched last section keeps at least the width it had when the
    // stretch began: it is set anew with the stretch off.
    QHeaderView* header = m_list->horizontalHeader();
    header->setStretchLastSection(false);
    m_list->setColumnWidth(kColumnStatus, width);
    header->setStretchLastSection(true);
    FitResultColumn();
}

void CUpgradeDlg::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_bInitialised) m_controller->OnShowWindow();
}

QRect CUpgradeDlg::RowGlobalRect(int slot) const {
    if (!m_list->isVisible() || slot < 0 || slot >= m_list->rowCount()) return QRect();
    QRect row = m_list->visualRect(m_list->model()->index(slot, 0));
    row.setLeft(0);
    row.setRight(m_list->viewport()->width() - 1);
    row = row.intersected(m_list->viewport()->rect());
    if (row.isEmpty()) return QRect();
    return QRect(m_list->viewport()->mapToGlobal(row.topLeft()), row.size());
}

void CUpgradeDlg::OnListClicked() {
    const QList<QTableWidgetSelectionRange> ranges = m_list->selectedRanges();
    m_controller->OnClickList(ranges.isEmpty() ? -1 : ranges.first().topRow());
}

QPixmap CUpgradeDlg::ModelBitmap(int bitmapId) {
    auto found = m_hModelBitmap.find(bitmapId);
    if (found != m_hModelBitmap.end()) return *found;
    const QSize inner = m_picture->contentsRect().size();
    QPixmap pixmap = DrawBitmap(bitmapId, inner);
    m_hModelBitmap.insert(bitmapId, pixmap);
    return pixmap;
}

void CUpgradeDlg::ClearModels() {
    m_models->clear();
}

void CUpgradeDlg::AddModel(const std::string& displayName) {
    m_models->addItem(Q(displayName));
}

void CUpgradeDlg::SetModelSelection(int index) {
    m_models->setCurrentIndex(index);
}

void CUpgradeDlg::ShowModelPicture(int bitmapId) {
    const QPixmap pixmap = ModelBitmap(bitmapId);
    m_nShownBitmap = pixmap.isNull() ? 0 : bitmapId;
    m_picture->setPixmap(pixmap);
}

void CUpgradeDlg::SetUpList(const std::vector<PageColumnSpec>& columns) {
    const int count = static_cast<int>(columns.size());
    m_list->setColumnCount(count);
    QStringList headings;
    for (const PageColumnSpec& column : columns) headings << QString::fromLatin1(column.strHeading);
    m_list->setHorizontalHeaderLabels(headings);
    QHeaderView* header = m_list->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignCenter);
    // The list's client width at the template's size: the window less its
    // border.
    const int listWidth = m_nListBaseWidth - 2 * m_list->frameWidth();
    const QFontMetrics metrics(header->font());
    const int padding =
        2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 4;
    const QFontMetrics cells = m_list->fontMetrics();
    // The view draws a cell's text within these margins, and cuts it a few
    // pixels before its advance reaches them.
    const int margins =
        2 * (m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_list) + 1) + 4;
    auto cellNeed = [&](const QString& text) { return cells.horizontalAdvance(text) + margins; };
    QString widestModel;
    for (int i = 0; i < m_models->count(); ++i) {
        if (cells.horizontalAdvance(m_models->itemText(i)) > cells.horizontalAdvance(widestModel))
            widestModel = m_models->itemText(i);
    }

    // The column percentages add up to more than the list: each column
    // takes its share but no more than its usual text needs, so that every
    // column shows and the status keeps what is left. No heading is cut.
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (i == kColumnStatus || i == kColumnResult) continue;
        int width = listWidth * columns[i].nWidthPercent / 100;
        QString widest =
            columns[i].strWidest != nullptr ? QString::fromLatin1(columns[i].strWidest) : QString();
        if (i == kColumnModel) widest = widestModel;
        int headingNeed = metrics.horizontalAdvance(headings[i]) + padding;
        if (!widest.isEmpty()) {
            int need = cellNeed(widest);
            if (i == kColumnComPort) need += m_list->iconSize().width() + margins;
            width = std::min(width, need);
            // A heading of two words wider than the column's text is set on
            // two lines ("Original" over "Ver"): the status gains the room.
            const int space = headings[i].lastIndexOf(QLatin1Char(' '));
            if (headingNeed > width && space > 0) {
                QString twoLines = headings[i];
                twoLines[space] = QLatin1Char('\n');
                m_list->horizontalHeaderItem(i)->setText(twoLines);
                headingNeed = metrics.size(0, twoLines).width() + padding;
            }
        }
        width = std::max(width, headingNeed);
        m_list->setColumnWidth(i, width);
        used += width;
    }
    if (count > kColumnStatus) {
        m_nStatusBaseWidth = std::max(listWidth - used,
                                      metrics.horizontalAdvance(headings[kColumnStatus]) + padding);
        const char* widestStatus = columns[kColumnStatus].strWidest;
        m_nStatusWholeWidth =
            widestStatus != nullptr ? cellNeed(QString::fromLatin1(widestStatus)) : 0;
        m_list->setColumnWidth(kColumnStatus, m_nStatusBaseWidth);
        m_nStatusFitWidth = m_nStatusBaseWidth;
        header->setStretchLastSection(true);
    }
    if (count > kColumnResult) {
        // The result sits before the status, which is drawn last and takes
        // every pixel the window gains.
        header->moveSection(kColumnResult, kColumnStatus);
        int width = metrics.horizontalAdvance(headings[kColumnResult]) + padding;
        for (const QString& outcome :
             {QStringLiteral("Failed (10045)"), QStringLiteral("Done 00:00:00"),
              QStringLiteral("Stopped")}) {
            width = std::max(width, OutcomeBadgeWidth(cells, outcome));
        }
        m_nResultMinWidth = width;
        m_nResultFullWidth = std::max(width, cellNeed(QStringLiteral("10.00 MB/s, 10:00 left")));
    }
    FitResultColumn();
}

void CUpgradeDlg::SetRowOutcome(int row, const RowOutcome& outcome) {
    m_list->SetRowOutcome(row, outcome);
}

void CUpgradeDlg::AppendRow(const PageRow& cells) {
    QStringList texts;
    for (const std::string& cell : cells) texts << Q(cell);
    m_list->AppendRow(texts, QIcon(ListImage(0)));
}

void CUpgradeDlg::SetCellText(int row, int column, const std::string& text) {
    m_list->SetCellText(row, column, Q(text));
}

void CUpgradeDlg::SetStatusLine(const std::string& text) {
    m_statusLine->setText(Q(text));
}

void CUpgradeDlg::SetNotice(const std::string& text) {
    emit NoticeChanged(Q(text));
}

void CUpgradeDlg::SetProgress(int position) {
    m_progress->setValue(position);
}

void CUpgradeDlg::SetElapsedLabel(const std::string& text) {
    if (m_elapsed->text() != Q(text)) m_elapsed->setText(Q(text));
}

void CUpgradeDlg::SetPortLabel(const std::string& text) {
    // A text still wider than the label is drawn a little smaller rather
    // than clipped.
    QFont shown = font();
    const QString label = Q(text);
    const int room = m_portLabel->contentsRect().width();
    while (shown.pointSizeF() > 6.5 && QFontMetrics(shown).horizontalAdvance(label) > room)
        shown.setPointSizeF(shown.pointSizeF() - 0.5);
    m_portLabel->setFont(shown);
    m_portLabel->setText(label);
}

void CUpgradeDlg::SetCaptionColour(int caption, CaptionColour colour) {
    if (caption < 0 || caption >= kCaptionCount) return;
    m_captions[caption]->SetTextColor(QColor(colour.red, colour.green, colour.blue));
}

void CUpgradeDlg::SetCaptionText(int caption, const std::string& text) {
    if (caption < 0 || caption >= kCaptionCount) return;
    m_captions[caption]->SetText(Q(text));
}

void CUpgradeDlg::SetEnding() {
    m_bEnding = true;
    QWidget* commands[] = {m_getVersion, m_upgrade, m_stop, m_models, m_portLabel};
    for (QWidget* control : commands) control->setEnabled(false);
    for (CLabelStatic* caption : m_captions) caption->setEnabled(false);
}

void CUpgradeDlg::EnableButton(PageButton button, bool enabled) {
    if (m_bEnding) enabled = false;
    switch (button) {
        case PageButton::kGetVersion:
            m_getVersion->setEnabled(enabled);
            break;
        case PageButton::kUpgrade:
            m_upgrade->setEnabled(enabled);
            break;
        case PageButton::kStop:
            m_stop->setEnabled(enabled);
            break;
    }
}

}  // namespace pelmo::gui
