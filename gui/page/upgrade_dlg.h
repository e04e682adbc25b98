// CUpgradeDlg: the upgrade page. It lays out the page's controls and draws
// what the page controller tells it; every decision lives in the
// controller.
#pragma once

#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/page/page_controller.h"
#include "core/page/page_view.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;

namespace pelmo::gui {

class CLabelStatic;
class CSkinButton;
class PortList;

class CUpgradeDlg : public QWidget, public PageView {
    Q_OBJECT
  public:
    static constexpr int kWidthDu = 480;
    static constexpr int kHeightDu = 235;
    static constexpr int kTimerPeriodMs = 200;

    // Construction reads the settings file (before the login).
    explicit CUpgradeDlg(PageServices services, QWidget* parent = nullptr);
    ~CUpgradeDlg() override;

    // After the login: the controller's initialisation, then the refresh
    // timer.
    void OnInitDialog();
    bool IsInitialised() const { return m_bInitialised; }

    PageController& Controller() { return *m_controller; }
    // The tool ends once the handsets being written are: no command can
    // start any more, so every command control is drawn disabled; the list
    // and the status still show the lanes.
    void SetEnding();
    bool IsEnding() const { return m_bEnding; }

    // One refresh, as the timer does it.
    void Refresh() { m_controller->OnTimer(); }
    QTimer& RefreshTimer() { return m_timer; }

    // Controls, by their ids.
    CSkinButton* GetVersionButton() const { return m_getVersion; }
    CSkinButton* UpgradeButton() const { return m_upgrade; }
    CSkinButton* StopButton() const { return m_stop; }
    QLabel* PortLabel() const { return m_portLabel; }
    QComboBox* ModelBox() const { return m_models; }
    QLabel* ModelPicture() const { return m_picture; }
    CLabelStatic* Caption(int i) const { return m_captions[i]; }
    PortList* List() const { return m_list; }
    QLabel* StatusLine() const { return m_statusLine; }
    QLabel* ElapsedLabel() const { return m_elapsed; }
    QProgressBar* Progress() const { return m_progress; }
    int ShownBitmapId() const { return m_nShownBitmap; }
    // Slot `slot`'s row on the screen (global coordinates); empty while the
    // row is not shown.
    QRect RowGlobalRect(int slot) const;

    // PageView.
    void ClearModels() override;
    void AddModel(const std::string& displayName) override;
    void SetModelSelection(int index) override;
    void ShowModelPicture(int bitmapId) override;
    void SetUpList(const std::vector<PageColumnSpec>& columns) override;
    void AppendRow(const PageRow& cells) override;
    void SetCellText(int row, int column, const std::string& text) override;
    void SetRowOutcome(int row, const RowOutcome& outcome) override;
    void SetStatusLine(const std::string& text) override;
    // Passed on as NoticeChanged: the main window shows it.
    void SetNotice(const std::string& text) override;
    void SetProgress(int position) override;
    void SetElapsedLabel(const std::string& text) override;
    void SetPortLabel(const std::string& text) override;
    void SetCaptionColour(int caption, CaptionColour colour) override;
    void SetCaptionText(int caption, const std::string& text) override;
    void EnableButton(PageButton button, bool enabled) override;

  signals:
    void NoticeChanged(const QString& text);

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // How a control follows the page beyond its template size: moved right
    // or down, or made wider or taller by what the page gained.
    enum Follow : unsigned { kStay = 0, kRight = 1, kDown = 2, kWider = 4, kTaller = 8 };
    struct Anchored {
        QWidget* control;
        QRect base;
        unsigned follow;
        int third;  // a step caption's index: it takes a third of the width gained
    };
    void Anchor(QWidget* control, unsigned follow, int third = -1);
    void FitResultColumn();
    // The status column's width before it stretches over what the page
    // gains: the template's, less a vertical scroll bar's while the rows
    // outgrow the list (a bench of more handsets than it shows).
    int StatusBaseWidth() const;
    // Gives the status that width once the scroll bar comes or goes, so that
    // every column still shows across.
    void FitStatusColumn();

    QPixmap ModelBitmap(int bitmapId);
    void OnListClicked();

    std::unique_ptr<PageController> m_controller;
    QSize m_baseSize;
    int m_nListBaseWidth = 0;
    // The status column at the template's size, and what its usual texts
    // need; the result column's width for every outcome, and for a speed.
    int m_nStatusBaseWidth = 0;
    int m_nStatusWholeWidth = 0;
    int m_nStatusFitWidth = 0;  // the base the status column has now
    int m_nResultMinWidth = 0;
    int m_nResultFullWidth = 0;
    std::vector<Anchored> m_anchored;
    QTimer m_timer;
    bool m_bInitialised = false;
    bool m_bEnding = false;
    int m_nShownBitmap = 0;
    QHash<int, QPixmap> m_hModelBitmap;

    CSkinButton* m_getVersion = nullptr;
    CSkinButton* m_upgrade = nullptr;
    CSkinButton* m_stop = nullptr;
    QLabel* m_portLabel = nullptr;
    QGroupBox* m_modelGroup = nullptr;
    QComboBox* m_models = nullptr;
    QLabel* m_picture = nullptr;
    CLabelStatic* m_captions[kCaptionCount] = {};
    PortList* m_list = nullptr;
    QLabel* m_statusLine = nullptr;
    QLabel* m_elapsed = nullptr;
    QProgressBar* m_progress = nullptr;
};

}  // namespace pelmo::gui
