// CStationDlg: the station figures of today from the upgrade history, for
// one bench of it: first-pass yield per position and upgrades per hour of
// the day as charts, the bench's figures and the positions that keep
// failing as text. Refreshed every kStationRefreshMs while open, each time
// through a query off the UI thread; the figures are the system's own
// (core/history/station_figures.h).
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "core/history/station_figures.h"
#include "core/platform_api/upgrade_history.h"

class QBarSet;
class QChart;
class QChartView;
class QComboBox;
class QLabel;
class QTimer;

namespace pelmo::gui {

constexpr int kStationRefreshMs = 30000;

class CStationDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CStationDlg(QWidget* parent = nullptr);
    ~CStationDlg() override;

    // Starts a query of today's attempts; the answer redraws the window.
    void Refresh();
    bool IsLoading() const { return m_bLoading; }

    QComboBox* BenchBox() const { return m_bench; }
    QLabel* SummaryText() const { return m_summary; }
    QChart* YieldChart() const { return m_yieldChart; }
    QChart* HourChart() const { return m_hourChart; }
    QTimer* RefreshTimer() const { return m_timer; }
    // What the charts show: yield in percent per position key, upgrades per
    // hour 0..23.
    const std::vector<std::pair<std::string, double>>& YieldShown() const { return m_yield; }
    const std::vector<int>& HoursShown() const { return m_hours; }

  private:
    void OnAnswer(uint64_t query, int status, std::vector<AttemptRecord> attempts,
                  const std::string& cause);
    void Draw();

    QComboBox* m_bench = nullptr;
    QLabel* m_summary = nullptr;
    QChart* m_yieldChart = nullptr;
    QChart* m_hourChart = nullptr;
    QChartView* m_yieldView = nullptr;
    QChartView* m_hourView = nullptr;
    QTimer* m_timer = nullptr;
    std::vector<AttemptRecord> m_attempts;
    std::string m_strCause;
    std::vector<std::pair<std::string, double>> m_yield;
    std::vector<int> m_hours;
    std::shared_ptr<QPointer<CStationDlg>> m_self;
    uint64_t m_nQuery = 0;
    bool m_bLoading = false;
};

}  // namespace pelmo::gui
