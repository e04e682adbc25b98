// CBenchPositionsDlg: Options -> Bench positions... The bench's positions
// with their USB locations; a position is learnt by plugging a switched-off
// handset into it (core/stages/position_learning.h, on a thread of its own
// while the window shows what the learner says), relabelled or forgotten.
// Every change is saved to the positions file at once and installed for
// the lanes.
#pragma once

#include <QDialog>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/ports/bench_positions.h"
#include "core/stages/position_learning.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace pelmo::gui {

class CBenchPositionsDlg : public QDialog {
    Q_OBJECT
  public:
    // `path`: the positions file of the installation.
    explicit CBenchPositionsDlg(std::string path, QWidget* parent = nullptr);
    ~CBenchPositionsDlg() override;

    // Learns position `number` (a label given replaces its own); false,
    // with the status line saying why, while a lane runs or a learning does.
    bool StartLearning(int number, const QString& label);
    bool IsLearning() const { return m_learner.joinable(); }
    void StopLearning();
    bool Relabel(int number, const QString& label);
    bool Forget(int number);

    const BenchPositions& Positions() const { return m_positions; }
    QTableWidget* Table() const { return m_table; }
    QLabel* StatusText() const { return m_status; }
    QPushButton* LearnButton() const { return m_learn; }
    QPushButton* StopButton() const { return m_stop; }

  private:
    void Fill();
    bool Save();
    void OnTick();
    int SelectedNumber() const;

    std::string m_path;
    BenchPositions m_positions;
    bool m_bReadable = true;  // false: the file is kept as it is, read-only here
    QTableWidget* m_table = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_learn = nullptr;
    QPushButton* m_relabel = nullptr;
    QPushButton* m_forget = nullptr;
    QPushButton* m_stop = nullptr;
    QTimer* m_tick = nullptr;

    std::thread m_learner;
    std::mutex m_mutex;  // the learner's texts and result
    std::string m_said;
    std::atomic<bool> m_bDone{false};
    int m_nCode = 0;
    std::string m_strWhy;
    LearnedPlaces m_places;
    int m_nLearning = 0;
    QString m_label;
};

}  // namespace pelmo::gui
