#include "gui/history/history_dlg.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/history/history_report.h"
#include "gui/history/history_answer.h"
#include "gui/ui/dialog_units.h"

namespace pelmo::gui {

namespace {

// The order here is the order on screen. kHeaders and the cells array in Fill are filled by
// position, so a new column needs an entry at the same place in all three.
enum Column {
    kColStarted,
    kColBench,
    kColCommand,
    kColPort,
    kColImei,
    kColCuRef,
    kColBefore,
    kColAfter,
    kColResult,
    kColSpeed,
    kColMessage,
    kColCount
};

const char* const kHeaders[kColCount] = {"Started", "Bench",    "Command", "Port",
                                         "IMEI",    "Comm Ref", "Before",  "After",
                                         "Result",  "MB/s",     "Message"};

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Compares with ASCII '0' to '9' because QChar::isDigit also accepts digits of other scripts.
// Empty text gives false, so Refresh tests for an empty field first, which means no handset
// filter.
bool AllDigits(const QString& text) {
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return !text.isEmpty();
}

QColor ResultColour(AttemptState state) {
    switch (state) {
        case AttemptState::kSucceeded:
            return QColor(0, 128, 0);
        case AttemptState::kFailed:
        case AttemptState::kStopped:
            return QColor(192, 0, 0);
        case AttemptState::kInterrupted:
            return QColor(192, 96, 0);
        // Any state not named above keeps plain black text.
        default:
            return QColor(0, 0, 0);
    }
}

// A time as the bench's clock shows it.
QString LocalTimeText(int64_t ms) {
    if (ms == 0) return QString();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Sorts by its key (numbers as numbers), shows its text.
class SortItem : public QTableWidgetItem {
  public:
    SortItem(const QString& text, const QVariant& key) : QTableWidgetItem(text) {
        setData(Qt::UserRole, key);
    }
    bool operator<(const QTableWidgetItem& other) const override {
        const QVariant a = data(Qt::UserRole);
        const QVariant b = other.data(Qt::UserRole);
        if (a.typeId() == QMetaType::QString || b.typeId() == QMetaType::QString)
            return a.toString() < b.toString();
        return a.toDouble() < b.toDouble();
    }
};

// The widest a Message cell is drawn; a longer message is cut with "..."
// and whole in its tip.
constexpr int kMessageWidth = 320;

QString StagesTip(const AttemptRecord& r) {
    QString tip;
    for (const StageMark& mark : r.stages) {
        tip += LocalTimeText(mark.tReachedMs) + QStringLiteral("  ") +
               QString::fromLatin1(LaneStageName(mark.nStage)) + QLatin1Char('\n');
    }
    return tip.trimmed();
}

}  // namespace

CHistoryDlg::CHistoryDlg(QWidget* parent)
    : QDialog(parent), m_self(std::make_shared<QPointer<CHistoryDlg>>(this)) {
    setWindowTitle(QStringLiteral("History"));
    setObjectName(QStringLiteral("history"));
    LetEscapeClose(this);

    m_imei = new QLineEdit(this);
    m_imei->setPlaceholderText(QStringLiteral("every handset"));
    m_imei->setMaxLength(20);
    m_since = new QLineEdit(this);
    m_since->setPlaceholderText(QStringLiteral("YYYY-MM-DD [HH:MM]"));
    m_failedOnly = new QCheckBox(QStringLiteral("Failed only"), this);
    m_search = new QPushButton(QStringLiteral("Search"), this);
    m_search->setDefault(true);

    auto* filter = new QHBoxLayout;
    filter->addWidget(new QLabel(QStringLiteral("IMEI:"), this));
    filter->addWidget(m_imei, 2);
    filter->addWidget(new QLabel(QStringLiteral("Since:"), this));
    filter->addWidget(m_since, 1);
    filter->addWidget(m_failedOnly);
    filter->addWidget(m_search);

    m_table = new QTableWidget(0, kColCount, this);
    QStringList headers;
    for (const char* h : kHeaders) headers << QString::fromLatin1(h);
    m_table->setHorizontalHeaderLabels(headers);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->verticalHeader()->hide();
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Any column sorts; the history's own order (by start) comes first.
    m_table->horizontalHeader()->setSortIndicator(kColStarted, Qt::AscendingOrder);

    m_status = new QLabel(this);
    m_export = new QPushButton(QStringLiteral("Export CSV..."), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_export);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filter);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);
    resize(1000, 480);

    connect(m_search, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(m_imei, &QLineEdit::returnPressed, this, [this] { Refresh(); });
    connect(m_since, &QLineEdit::returnPressed, this, [this] { Refresh(); });
    connect(m_export, &QPushButton::clicked, this, &CHistoryDlg::OnExport);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    Refresh();
}

bool CHistoryDlg::Refresh() {
    HistoryFilter filter;
    const QString imei = m_imei->text().trimmed();
    if (!imei.isEmpty() && !AllDigits(imei)) {
        m_status->setText(QStringLiteral("IMEI: digits only"));
        return false;
    }
    filter.strImei = imei.toStdString();
    const QString since = m_since->text().trimmed();
    if (!since.isEmpty() && !ParseHistoryDate(since.toStdString(), &filter.tSinceMs)) {
        m_status->setText(
            QStringLiteral("Since: a date YYYY-MM-DD, YYYY-MM-DD HH:MM or "
                           "YYYY-MM-DD HH:MM:SS"));
        return false;
    }
    filter.bFailedOnly = m_failedOnly->isChecked();
    const uint64_t query = ++m_nQuery;
    m_bLoading = true;
    m_status->setText(QStringLiteral("Searching the history..."));
    m_export->setEnabled(false);
    StartWindowHistoryQuery(filter, m_self, query, &CHistoryDlg::OnAnswer);
    return true;
}

// The pointer is cleared by hand because QPointer itself turns null only in a base class
// destructor, after this class's members are gone.
CHistoryDlg::~CHistoryDlg() {
    // A query still running finds no window.
    *m_self = nullptr;
}

void CHistoryDlg::OnAnswer(uint64_t query, int status, std::vector<AttemptRecord> attempts,
                           const std::string& cause) {
    if (query != m_nQuery) return;  // a newer search is under way
    m_bLoading = false;
    m_nLastStatus = status;
    m_attempts = std::move(attempts);
    Fill();
    // A partial answer (a server away) is still shown, and said so.
    const size_t count = m_attempts.size();
    m_status->setText(status == 0 ? (count == 1 ? QStringLiteral("1 attempt")
                                                : QStringLiteral("%1 attempts").arg(count))
                                  : Q(cause));
    m_export->setEnabled(!m_attempts.empty());
}

void CHistoryDlg::Fill() {
    m_table->setSortingEnabled(false);
    m_table->setRowCount(0);
    m_table->setRowCount(static_cast<int>(m_attempts.size()));
    for (int row = 0; row < static_cast<int>(m_attempts.size()); ++row) {
        const AttemptRecord& r = m_attempts[static_cast<size_t>(row)];
        const QString cells[kColCount] = {
            LocalTimeText(r.tStartMs),
            Q(r.strBench),
            Q(r.strCommand),
            r.nComPort != 0 ? QStringLiteral("COM%1").arg(r.nComPort) : QString(),
            Q(r.strImei),
            Q(r.strCuRef),
            Q(r.strVersionBefore),
            Q(r.strVersionAfter),
            Q(AttemptResultText(r)),
            QString::number(r.fAverageMBps, 'f', 2),
            r.nState == AttemptState::kInterrupted ? QString() : Q(r.strResultMessage),
        };
        const QString tip = StagesTip(r);
        for (int c = 0; c < kColCount; ++c) {
            QVariant key = cells[c];
            if (c == kColStarted) key = QVariant::fromValue<qlonglong>(r.tStartMs);
            if (c == kColPort) key = r.nComPort;
            if (c == kColSpeed) key = r.fAverageMBps;
            auto* item = new SortItem(cells[c], key);
            item->setToolTip(c == kColMessage && !cells[c].isEmpty() ? cells[c] : tip);
            if (c == kColResult) item->setForeground(ResultColour(r.nState));
            m_table->setItem(row, c, item);
        }
    }
    m_table->resizeColumnsToContents();
    if (m_table->columnWidth(kColMessage) > kMessageWidth)
        m_table->setColumnWidth(kColMessage, kMessageWidth);
    m_table->setSortingEnabled(true);
}

bool CHistoryDlg::ExportCsvTo(const QString& path, QString* error) const {
    const std::string csv = HistoryCsv(m_attempts);
    QSaveFile file(path);
    // The tests run in order, so commit() is reached only after a complete write. On an earlier
    // failure the QSaveFile is destroyed uncommitted and a file already at the path keeps its
    // content. The caller must pass a non-null error.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(csv.data(), static_cast<qint64>(csv.size())) !=
            static_cast<qint64>(csv.size()) ||
        !file.commit()) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

void CHistoryDlg::OnExport() {
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export CSV"),
                                                      QStringLiteral("history.csv"),
                                                      QStringLiteral("CSV files (*.csv)"));
    // An empty path means the user cancelled, so no warning is shown.
    if (path.isEmpty()) return;
    QString error;
    if (!ExportCsvTo(path, &error)) {
        QMessageBox::warning(this, QStringLiteral("Pelmo"),
                             QStringLiteral("The history was not exported: ") + error);
    }
}

}  // namespace pelmo::gui
