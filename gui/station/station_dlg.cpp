#include "gui/station/station_dlg.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>

#include "core/history/history_report.h"
#include "gui/history/history_answer.h"

namespace pelmo::gui {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Local midnight of today, as --since takes it.
int64_t StartOfTodayMs() {
    return QDateTime(QDate::currentDate(), QTime(0, 0)).toMSecsSinceEpoch();
}

QChart* NewChart(const QString& title) {
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->legend()->hide();
    chart->setAnimationOptions(QChart::NoAnimation);
    return chart;
}

// One bar series with its category and value axes, replacing what the
// chart showed.
void ShowBars(QChart* chart, const QStringList& categories, const QList<qreal>& values, qreal top,
              const QString& valueTitle) {
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    auto* set = new QBarSet(valueTitle);
    set->append(values);
    auto* series = new QBarSeries;
    series->append(set);
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    x->append(categories);
    auto* y = new QValueAxis;
    y->setRange(0, top);
    y->setTitleText(valueTitle);
    y->setLabelFormat(QStringLiteral("%d"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
}

}  // namespace

CStationDlg::CStationDlg(QWidget* parent)
    : QDialog(parent), m_self(std::make_shared<QPointer<CStationDlg>>(this)) {
    setWindowTitle(QStringLiteral("Station"));
    setObjectName(QStringLiteral("station"));

    m_bench = new QComboBox(this);
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Bench:"), this));
    top->addWidget(m_bench, 1);
    top->addWidget(refresh);

    m_yieldChart = NewChart(QStringLiteral("First-pass yield per position today"));
    m_hourChart = NewChart(QStringLiteral("Upgrades per hour today"));
    m_yieldView = new QChartView(m_yieldChart, this);
    m_hourView = new QChartView(m_hourChart, this);
    m_yieldView->setMinimumSize(360, 260);
    m_hourView->setMinimumSize(480, 260);
    auto* charts = new QHBoxLayout;
    charts->addWidget(m_yieldView, 2);
    charts->addWidget(m_hourView, 3);

    m_summary = new QLabel(this);
    m_summary->setWordWrap(true);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_summary, 1);
    bottom->addWidget(close, 0, Qt::AlignBottom);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(charts, 1);
    layout->addLayout(bottom);
    resize(960, 460);

    m_timer = new QTimer(this);
    m_timer->setInterval(kStationRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &CStationDlg::Refresh);
    connect(refresh, &QPushButton::clicked, this, &CStationDlg::Refresh);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_bench, &QComboBox::currentIndexChanged, this, [this] { Draw(); });
    m_timer->start();
    Refresh();
}

CStationDlg::~CStationDlg() {
    *m_self = nullptr;
}

void CStationDlg::Refresh() {
    // A refresh while one is under way waits for it: a server that is away
    // is not asked twice at once.
    if (m_bLoading) return;
    HistoryFilter filter;
    filter.tSinceMs = StartOfTodayMs();
    const uint64_t query = ++m_nQuery;
    m_bLoading = true;
    if (m_attempts.empty()) m_summary->setText(QStringLiteral("Reading the history..."));
    StartWindowHistoryQuery(filter, m_self, query, &CStationDlg::OnAnswer);
}

void CStationDlg::OnAnswer(uint64_t query, int status, std::vector<AttemptRecord> attempts,
                           const std::string& cause) {
    if (query != m_nQuery) return;
    m_bLoading = false;
    m_attempts = std::move(attempts);
    m_strCause = status == 0 ? std::string() : cause;
    // The benches of the answer, keeping the one chosen.
    const QString chosen = m_bench->currentText();
    std::vector<std::string> benches;
    for (const AttemptRecord& a : m_attempts) {
        if (std::find(benches.begin(), benches.end(), a.strBench) == benches.end()) {
            benches.push_back(a.strBench);
        }
    }
    std::sort(benches.begin(), benches.end());
    m_bench->blockSignals(true);
    m_bench->clear();
    for (const std::string& b : benches) m_bench->addItem(Q(b));
    const int keep = m_bench->findText(chosen);
    m_bench->setCurrentIndex(keep >= 0 ? keep : 0);
    m_bench->blockSignals(false);
    Draw();
}

void CStationDlg::Draw() {
    const std::string bench = m_bench->currentText().toStdString();
    std::vector<AttemptRecord> mine;
    for (const AttemptRecord& a : m_attempts) {
        if (a.strBench == bench) mine.push_back(a);
    }
    const std::vector<BenchFigures> figures = ComputeStationFigures(mine, FiguresBy::kPosition);
    m_yield.clear();
    QStringList positions;
    QList<qreal> yields;
    QString text;
    if (!figures.empty()) {
        const BenchFigures& b = figures.front();
        for (const StationFigures& g : b.groups) {
            m_yield.emplace_back(g.strKey, g.FirstPassYield() * 100.0);
            positions << Q(g.strKey);
            yields << g.FirstPassYield() * 100.0;
        }
        const StationFigures& w = b.whole;
        text = QStringLiteral(
                   "%1 attempts, %2 succeeded, %3 failed; first-pass yield %4%; "
                   "%5 upgrades per hour")
                   .arg(w.nAttempts)
                   .arg(w.nSucceeded)
                   .arg(w.nFailed)
                   .arg(w.FirstPassYield() * 100.0, 0, 'f', 1)
                   .arg(w.dUpgradesPerHour, 0, 'f', 1);
        for (const std::string& failing : b.failing) text += QLatin1Char('\n') + Q(failing);
    } else {
        text = QStringLiteral("No upgrades today.");
    }
    if (!m_strCause.empty()) text += QLatin1Char('\n') + Q(m_strCause);
    m_summary->setText(text);
    ShowBars(m_yieldChart, positions, yields, 100, QStringLiteral("%"));

    m_hours = UpgradesPerHourOfDay(mine, QDateTime::currentMSecsSinceEpoch());
    QStringList hours;
    QList<qreal> counts;
    int most = 1;
    for (int h = 0; h < static_cast<int>(m_hours.size()); ++h) {
        hours << QString::number(h);
        counts << m_hours[static_cast<size_t>(h)];
        most = std::max(most, m_hours[static_cast<size_t>(h)]);
    }
    ShowBars(m_hourChart, hours, counts, most, QStringLiteral("upgrades"));
}

}  // namespace pelmo::gui
