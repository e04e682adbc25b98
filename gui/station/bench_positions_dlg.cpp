#include "gui/station/bench_positions_dlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/lane/slot_table.h"

namespace pelmo::gui {

namespace {

constexpr int kTickMs = 200;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

bool AnyLaneBusy() {
    for (int i = 0; i < TheSlots().Size(); ++i) {
        if (LaneAt(i).bBusy.load() != 0) return true;
    }
    return false;
}

}  // namespace

CBenchPositionsDlg::CBenchPositionsDlg(std::string path, QWidget* parent)
    : QDialog(parent), m_path(std::move(path)) {
    setWindowTitle(QStringLiteral("Bench positions"));
    setObjectName(QStringLiteral("benchPositions"));

    m_table = new QTableWidget(0, 3, this);
    m_table->setHorizontalHeaderLabels(
        {QStringLiteral("Position"), QStringLiteral("Label"), QStringLiteral("USB locations")});
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);

    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    m_learn = new QPushButton(QStringLiteral("Learn..."), this);
    m_relabel = new QPushButton(QStringLiteral("Relabel..."), this);
    m_forget = new QPushButton(QStringLiteral("Forget"), this);
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setEnabled(false);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {m_learn, m_relabel, m_forget, m_stop}) buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_status);
    layout->addLayout(buttons);
    resize(620, 360);

    m_tick = new QTimer(this);
    m_tick->setInterval(kTickMs);
    connect(m_tick, &QTimer::timeout, this, &CBenchPositionsDlg::OnTick);
    connect(m_learn, &QPushButton::clicked, this, [this] {
        int next = 1;
        for (const BenchPosition& p : m_positions.positions) next = std::max(next, p.nNumber + 1);
        const int selected = SelectedNumber();
        bool ok = false;
        const int number = QInputDialog::getInt(
            this, QStringLiteral("Learn a position"), QStringLiteral("Position to learn:"),
            selected > 0 ? selected : next, 1, kMaxPositionNumber, 1, &ok);
        if (ok) StartLearning(number, QString());
    });
    connect(m_relabel, &QPushButton::clicked, this, [this] {
        const int number = SelectedNumber();
        const BenchPosition* p = m_positions.Find(number);
        if (p == nullptr) return;
        bool ok = false;
        const QString label =
            QInputDialog::getText(this, QStringLiteral("Relabel"), QStringLiteral("Label:"),
                                  QLineEdit::Normal, Q(p->strLabel), &ok);
        if (ok) Relabel(number, label);
    });
    connect(m_forget, &QPushButton::clicked, this, [this] { Forget(SelectedNumber()); });
    connect(m_stop, &QPushButton::clicked, this, &CBenchPositionsDlg::StopLearning);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    std::string error;
    if (!LoadBenchPositionsFile(m_path, &m_positions, &error)) {
        // Nothing is written over a file that cannot be read.
        m_bReadable = false;
        m_status->setText(QStringLiteral("The positions cannot be read: ") + Q(error));
        for (QPushButton* b : {m_learn, m_relabel, m_forget}) b->setEnabled(false);
    } else {
        m_status->setText(Q(m_path));
    }
    Fill();
}

CBenchPositionsDlg::~CBenchPositionsDlg() {
    StopLearning();
    if (m_learner.joinable()) m_learner.join();
}

int CBenchPositionsDlg::SelectedNumber() const {
    const int row = m_table->currentRow();
    if (row < 0 || row >= static_cast<int>(m_positions.positions.size())) return 0;
    return m_positions.positions[static_cast<size_t>(row)].nNumber;
}

void CBenchPositionsDlg::Fill() {
    m_table->setRowCount(static_cast<int>(m_positions.positions.size()));
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const BenchPosition& p = m_positions.positions[static_cast<size_t>(row)];
        QString locations;
        for (const std::string& l : p.locations) {
            locations += (locations.isEmpty() ? QString() : QStringLiteral(" ")) + Q(l);
        }
        const QString cells[] = {QString::number(p.nNumber), Q(p.strLabel), locations};
        for (int c = 0; c < 3; ++c) m_table->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

bool CBenchPositionsDlg::Save() {
    std::string error;
    if (!SaveBenchPositionsFile(m_path, m_positions, &error)) {
        m_status->setText(QStringLiteral("The positions were not saved: ") + Q(error));
        return false;
    }
    InstallBenchPositions(m_positions);
    Fill();
    return true;
}

bool CBenchPositionsDlg::StartLearning(int number, const QString& label) {
    if (!m_bReadable || IsLearning()) return false;
    std::string why;
    if (!ValidPositionLabel(label.toStdString(), &why)) {
        m_status->setText(Q(why));
        return false;
    }
    if (AnyLaneBusy()) {
        m_status->setText(QStringLiteral("Positions are learnt while no handset is served."));
        return false;
    }
    m_nLearning = number;
    m_label = label;
    m_bDone = false;
    m_learner = std::thread([this] {
        LearnedPlaces places;
        std::string failure;
        const int code = LearnPositionPlaces(&places, &failure, [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_said = text;
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nCode = code;
        m_strWhy = failure;
        m_places = places;
        m_bDone = true;
    });
    for (QPushButton* b : {m_learn, m_relabel, m_forget}) b->setEnabled(false);
    m_stop->setEnabled(true);
    m_tick->start();
    return true;
}

void CBenchPositionsDlg::StopLearning() {
    if (IsLearning()) StopPositionLearning();
}

void CBenchPositionsDlg::OnTick() {
    const QString name = Q(PositionName(m_nLearning, m_label.toStdString()));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_said.empty()) m_status->setText(name + QStringLiteral(": ") + Q(m_said));
    }
    if (!m_bDone) return;
    m_tick->stop();
    m_learner.join();
    for (QPushButton* b : {m_learn, m_relabel, m_forget}) b->setEnabled(true);
    m_stop->setEnabled(false);
    if (m_nCode != 0) {
        m_status->setText(name + QStringLiteral(" not learnt: ") + Q(m_strWhy));
        return;
    }
    m_positions.Learn(m_nLearning, m_places.Locations(), false);
    if (!m_label.isEmpty()) m_positions.Relabel(m_nLearning, m_label.toStdString());
    if (Save()) m_status->setText(name + QStringLiteral(" learnt."));
}

bool CBenchPositionsDlg::Relabel(int number, const QString& label) {
    std::string why;
    if (!m_bReadable || !ValidPositionLabel(label.toStdString(), &why)) {
        if (!why.empty()) m_status->setText(Q(why));
        return false;
    }
    return m_positions.Relabel(number, label.toStdString()) && Save();
}

bool CBenchPositionsDlg::Forget(int number) {
    return m_bReadable && m_positions.Forget(number) && Save();
}

}  // namespace pelmo::gui
