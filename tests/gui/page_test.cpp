// The upgrade page: what it shows at start, the commands and the refresh.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyle>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/lane/lane_figures.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "gui/page/upgrade_dlg.h"
#include "gui/ui/artwork.h"
#include "gui/ui/label_static.h"
#include "gui/ui/port_list.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"

namespace pelmo::gui {
namespace {

using test::GuiEnvironment;

// The page member is built from `env.Services()` before the constructor body runs, so the
// environment has to be declared ahead of the fixture and outlive it. The product table goes in
// before `OnInitDialog()`, and `show()` comes last so that the size checks in the tests read a
// page that has been laid out.
struct PageFixture {
    explicit PageFixture(GuiEnvironment& env) : page(env.Services()) {
        InstallProductTable();
        page.OnInitDialog();
        page.show();
    }
    CUpgradeDlg page;
};

// Walks the columns by logical index, so a hidden column still gives a text and a moved one keeps
// its place. A row therefore reads "..., status, result" although the status is drawn last on
// screen.
QStringList RowTexts(PortList* list, int row) {
    QStringList texts;
    for (int c = 0; c < list->columnCount(); ++c) texts << list->CellText(row, c);
    return texts;
}

TEST(UpgradePage, StartsWithOneNewRowAndCom0) {
    GuiEnvironment env;
    PageFixture f(env);
    CUpgradeDlg& page = f.page;
    PortList* list = page.List();

    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(RowTexts(list, 0), QStringList({"New", "Ostrel Q7", "N/A", "N/A", "N/A", "00:00:00",
                                              "0%", "use new com port", ""}));
    EXPECT_EQ(page.PortLabel()->text(), QStringLiteral("COM0"));
    EXPECT_EQ(page.StatusLine()->text(), QStringLiteral("Ready."));
    EXPECT_EQ(page.ModelBox()->count(), 1);
    EXPECT_EQ(page.ModelBox()->itemText(0), QStringLiteral("Ostrel Q7"));

    // A heading may be set on two lines; its words stay.
    QStringList headings;
    for (int c = 0; c < list->columnCount(); ++c)
        headings << list->horizontalHeaderItem(c)->text().replace(QLatin1Char('\n'), ' ');
    EXPECT_EQ(headings, QStringList({"COM Port", "Model", "Comm Ref", "Original Ver",
                                     "Available Ver", "Elapsed", "Progress", "Status", "Result"}));
    // At the default size every column but the result shows whole, none
    // wider than its percent of the list's client width unless its heading
    // needs it, and the status, drawn last, fills what is left.
    const int width = list->width() - 2 * list->frameWidth();
    const int percents[] = {12, 12, 18, 13, 13, 10, 7, 22, 14};
    QHeaderView* header = list->horizontalHeader();
    const QFontMetrics heading(header->font());
    int used = 0;
    for (int c = 0; c < kColumnCount; ++c) {
        if (c == kColumnResult) continue;
        const QString shown = list->horizontalHeaderItem(c)->text();
        int headingWidth = 0;
        for (const QString& line : shown.split(QLatin1Char('\n')))
            headingWidth = std::max(headingWidth, heading.horizontalAdvance(line));
        EXPECT_GT(list->columnWidth(c), headingWidth) << c;
        if (c != kColumnStatus && list->columnWidth(c) > width * percents[c] / 100) {
            EXPECT_LE(list->columnWidth(c), headingWidth + 12) << c;
        }
        used += list->columnWidth(c);
    }
    EXPECT_TRUE(list->isColumnHidden(kColumnResult)) << "the status has the room";
    EXPECT_EQ(used, list->viewport()->width());
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << "nothing beyond the list's edge";
    EXPECT_EQ(header->visualIndex(kColumnStatus), kColumnCount - 1);
    // Typical statuses are whole, with the margins the view draws its text
    // within.
    const QFontMetrics cells(list->fontMetrics());
    const int margins =
        2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    for (const char* status : {"Upgrade finished!", "Download flash now...", "use new com port",
                               "making check sum..."}) {
        EXPECT_GE(list->columnWidth(kColumnStatus), cells.horizontalAdvance(status) + margins)
            << status;
    }
    EXPECT_EQ(list->horizontalHeaderItem(kColumnCuRef)->text(), QStringLiteral("Comm Ref"))
        << "a heading the column holds stays on one line";
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->iconSize(), QSize(16, 15));

    page.Refresh();
    EXPECT_EQ(page.Caption(0)->TextColor(), QColor(255, 0, 0));
    EXPECT_EQ(page.Caption(1)->TextColor(), QColor(128, 128, 128));
    EXPECT_EQ(page.Caption(2)->TextColor(), QColor(128, 128, 128));
    EXPECT_EQ(page.Caption(0)->Text(), QStringLiteral("Step 1 / 3: Select\nCOM port"));
    EXPECT_TRUE(page.UpgradeButton()->isEnabled());
    EXPECT_FALSE(page.StopButton()->isEnabled());
    EXPECT_EQ(page.ShownBitmapId(), kBitmapOstrelQ7);
    test::SaveScreenshot(&page, QStringLiteral("page_start"));
}

TEST(UpgradePage, PickingAModelWhileTheSlotIsBusyIsRefused) {
    GuiEnvironment env;
    PageFixture f(env);
    LaneAt(0).nComPort = 3;
    LaneAt(0).bBusy = 1;
    emit f.page.ModelBox()->activated(0);
    const std::vector<std::string> messages = env.prompt.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[COM3] is busy! Don't change product now!");
    EXPECT_EQ(f.page.ModelBox()->currentIndex(), 0);
    LaneAt(0).bBusy = 0;
}

TEST(UpgradePage, UpgradeRunsALaneAndTheTimerDrawsItsSlot) {
    GuiEnvironment env;
    std::atomic<int> stage{0};
    std::atomic<int> laneSlot{-1};
    env.laneBody = [&](int slot) {
        laneSlot = slot;
        // Port found, then downloading: what a lane writes into its slot.
        LaneAt(slot).nComPort = 5;
        TheSlots().nPortCount = 1;
        LaneAt(slot).strCuRef.Set("QX71EU0100001");
        LaneAt(slot).strOriginalVer.Set("7Q1-1-10");
        LaneAt(slot).strStatus.Set("Downloading 12.50MB of 100MB");
        LaneAt(slot).nProgress = 42;
        LaneAt(slot).nStep = 4;
        LaneAt(slot).bStepDirty = 1;
        stage = 1;
        while (stage.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EndLaneSlot(slot, true, "Upgrade finished!");
        stage = 3;
    };
    PageFixture f(env);
    CUpgradeDlg& page = f.page;
    page.RefreshTimer().stop();  // the test drives the refresh

    page.UpgradeButton()->click();
    EXPECT_FALSE(page.UpgradeButton()->isEnabled());
    ASSERT_TRUE(test::WaitFor([&] { return stage.load() == 1; }));
    EXPECT_EQ(laneSlot.load(), 0);
    env.clock.Advance(5000);
    page.Refresh();

    EXPECT_EQ(page.StatusLine()->text(), QStringLiteral("[COM5] Downloading 12.50MB of 100MB"));
    EXPECT_EQ(page.Progress()->value(), 42);
    EXPECT_EQ(page.ElapsedLabel()->text(), QStringLiteral("00:00:05"));
    ASSERT_EQ(page.List()->rowCount(), 2) << "a found port adds a New row";
    EXPECT_EQ(RowTexts(page.List(), 0),
              QStringList({"COM5", "Ostrel Q7", "QX71EU0100001", "7Q1-1-10", "N/A", "00:00:05",
                           "42%", "Downloading 12.50MB of 100MB", ""}));
    EXPECT_EQ(page.List()->CellText(1, 0), QStringLiteral("New"));
    EXPECT_FALSE(page.UpgradeButton()->isEnabled());
    EXPECT_FALSE(page.GetVersionButton()->isEnabled());
    EXPECT_TRUE(page.StopButton()->isEnabled());
    // Rows apply their steps in order; the "New" row, last, lights step 1.
    EXPECT_EQ(page.Caption(0)->TextColor(), QColor(255, 0, 0));
    EXPECT_EQ(page.Caption(2)->TextColor(), QColor(128, 128, 128));
    test::SaveScreenshot(&page, QStringLiteral("page_download"));

    stage = 2;
    ASSERT_TRUE(test::WaitFor([&] { return stage.load() == 3; }));
    ASSERT_TRUE(test::WaitFor([&] { return !LaneWorkerAlive(0); }));
    page.Refresh();
    EXPECT_EQ(page.StatusLine()->text(), QStringLiteral("[COM5] Upgrade finished!"));
    EXPECT_EQ(page.Progress()->value(), 0);
    EXPECT_EQ(page.List()->CellText(0, kColumnElapsed), QStringLiteral("00:00:00"));
    EXPECT_TRUE(page.UpgradeButton()->isEnabled());
    EXPECT_FALSE(page.StopButton()->isEnabled());
    EXPECT_EQ(page.Caption(0)->TextColor(), QColor(255, 0, 0));
}

// Each way a command ends stays in its row at the page's default size after
// the lane has left the slot, by its badge (glyph, text, colour) in the
// status's place, selected or not, with the download's bar beside it.
TEST(UpgradePage, EveryOutcomeStaysInItsRowAtTheDefaultSizeAlsoSelected) {
    struct Case {
        const char* name;
        int code;  // -1: stopped
        const char* shown;
        OutcomeGlyph glyph;
        const char* progress;
    };
    const Case cases[] = {
        {"done", 0, "Done 00:00:07", OutcomeGlyph::Tick, "100%"},
        {"failed", 1014, "Failed (1014)", OutcomeGlyph::Cross, "0%"},
        {"stopped", -1, "Stopped", OutcomeGlyph::Stop, "0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiEnvironment env;
        std::atomic<bool> ended{false};
        env.laneBody = [&](int slot) {
            LaneAt(slot).nComPort = 5;
            TheSlots().nPortCount = 1;
            LaneAt(slot).nProgress = 40;
            if (c.code < 0) {
                while (LaneAt(slot).nStopSignal.load() != STOP_SIGNAL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                env.clock.Advance(7000);
                RecordLaneOutcome(LaneAt(slot), c.code, "ANDROID failed (Error code = 1014)");
                EndLaneSlot(slot, c.code == 0, c.code == 0 ? "Upgrade finished!" : "Ready");
            }
            ended = true;
        };
        PageFixture f(env);
        CUpgradeDlg& page = f.page;
        page.RefreshTimer().stop();
        PortList* list = page.List();
        page.UpgradeButton()->click();
        if (c.code < 0) {
            ASSERT_TRUE(test::WaitFor([&] { return TheSlots().nPortCount.load() == 1; }));
            page.Refresh();
            page.StopButton()->click();
        }
        ASSERT_TRUE(test::WaitFor([&] { return ended.load() && !LaneWorkerAlive(0); }));
        page.Refresh();
        page.Refresh();  // a second tick changes nothing

        ASSERT_TRUE(list->isColumnHidden(kColumnResult)) << "the default size";
        EXPECT_EQ(list->CellText(0, kColumnResult), QString::fromLatin1(c.shown));
        EXPECT_EQ(list->ShownText(0, kColumnStatus), QString::fromLatin1(c.shown));
        EXPECT_EQ(list->CellText(0, kColumnProgress), QString::fromLatin1(c.progress));
        EXPECT_EQ(list->CellColour(0, kColumnModel), OutcomeColour(c.glyph));
        EXPECT_EQ(list->RowImage(0).pixmap(16, 15).toImage(),
                  ListImageWithOutcome(c.glyph).toImage());
        for (bool selected : {false, true}) {
            if (selected) list->selectRow(0);
            EXPECT_EQ(test::CellBackdrop(list, 0, kColumnStatus), OutcomeColour(c.glyph))
                << "selected " << selected;
        }
        EXPECT_EQ(list->CellColour(1, kColumnModel), QColor()) << "the New row stays plain";
        if (c.code == 1014) {
            EXPECT_EQ(list->CellTip(0, kColumnStatus),
                      QStringLiteral("ANDROID failed (Error code = 1014)"));
        }
        test::SaveScreenshot(&page, QStringLiteral("page_outcome_%1").arg(c.name));
    }
}

// The Progress column is a bar: filled to the row's percentage.
TEST(UpgradePage, EachRowDrawsItsProgressAsABar) {
    GuiEnvironment env;
    PageFixture f(env);
    CUpgradeDlg& page = f.page;
    page.RefreshTimer().stop();
    PortList* list = page.List();
    LaneAt(0).nComPort = 5;
    TheSlots().nPortCount = 1;
    LaneAt(0).nProgress = 75;
    page.Refresh();
    ASSERT_EQ(list->CellText(0, kColumnProgress), QStringLiteral("75%"));
    const QRect cell = list->visualRect(list->model()->index(0, kColumnProgress));
    const QImage shot = list->viewport()->grab().toImage();
    auto at = [&](double x) {
        return shot.pixelColor(cell.left() + static_cast<int>(x * cell.width()), cell.bottom() - 5);
    };
    EXPECT_NE(at(0.15), at(0.92)) << "filled on the left, empty on the right";
    EXPECT_EQ(at(0.15), at(0.60));
    EXPECT_EQ(list->CellText(1, kColumnProgress), QStringLiteral("0%"));
}

TEST(UpgradePage, ClickingTheNewRowAfterAPortIsKnownOffersANewPort) {
    GuiEnvironment env;
    PageFixture f(env);
    CUpgradeDlg& page = f.page;
    page.RefreshTimer().stop();
    LaneAt(0).nComPort = 4;
    TheSlots().nPortCount = 1;
    page.Refresh();
    ASSERT_EQ(page.List()->rowCount(), 2);
    page.List()->selectRow(1);
    emit page.List()->clicked(page.List()->model()->index(1, 0));
    EXPECT_EQ(page.Controller().CurrentSlot(), 1);
    EXPECT_EQ(page.PortLabel()->text(), QStringLiteral("Use new port"));
    page.Refresh();
    EXPECT_EQ(page.Caption(1)->TextColor(), QColor(255, 0, 0)) << "step 2 lit after the click";
    page.List()->selectRow(0);
    emit page.List()->clicked(page.List()->model()->index(0, 0));
    EXPECT_EQ(page.PortLabel()->text(), QStringLiteral("COM4"));
}

// A bench of more lanes than the list holds at its default size: the list
// scrolls to its last row, which is a row like the others, and every
// column still shows across.
TEST(UpgradePage, ABenchOfMoreLanesScrollsItsListToTheLastRow) {
    for (const int lanes : {8, 16, 32}) {
        SCOPED_TRACE(lanes);
        GuiEnvironment env;
        InstallationSettings install = TheInstallation();
        install.nMaxHandsets = lanes;
        InstallInstallation(install);
        PageFixture f(env);
        CUpgradeDlg& page = f.page;
        page.RefreshTimer().stop();
        PortList* list = page.List();
        // One port a tick, as the lanes on the "New" rows find them.
        for (int i = 0; i < lanes; ++i) {
            LaneAt(i).nComPort = static_cast<uint16_t>(40 + i);
            TheSlots().nPortCount = static_cast<uint16_t>(i + 1);
            page.Refresh();
        }
        ASSERT_EQ(list->rowCount(), lanes) << "a row per lane and no New row";
        EXPECT_EQ(list->CellText(lanes - 1, kColumnComPort),
                  QStringLiteral("COM%1").arg(39 + lanes));
        EXPECT_TRUE(list->isColumnHidden(kColumnResult)) << "the status keeps its room";
        const QRect viewport = list->viewport()->rect();
        auto shown = [&](int row) {
            return viewport.contains(list->visualRect(list->model()->index(row, 0)));
        };
        EXPECT_TRUE(shown(0));
        if (lanes > 8) {
            // The view lays its scroll bars out from the event loop.
            EXPECT_TRUE(test::WaitFor([&] { return list->verticalScrollBar()->isVisible(); }));
            EXPECT_FALSE(shown(lanes - 1)) << "below the fold until scrolled";
        }
        EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << "nothing beyond the list's edge";
        int used = 0;
        for (int c = 0; c < kColumnCount; ++c)
            used += list->isColumnHidden(c) ? 0 : list->columnWidth(c);
        EXPECT_EQ(used, list->viewport()->width());
        test::SaveScreenshot(&page, QStringLiteral("page_bench_of_%1").arg(lanes));
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        EXPECT_TRUE(shown(lanes - 1));
        list->selectRow(lanes - 1);
        emit list->clicked(list->model()->index(lanes - 1, 0));
        EXPECT_EQ(page.Controller().CurrentSlot(), lanes - 1);
        EXPECT_EQ(page.PortLabel()->text(), QStringLiteral("COM%1").arg(39 + lanes));
        page.Refresh();
        EXPECT_TRUE(page.UpgradeButton()->isEnabled()) << "the last row takes a command";
        test::SaveScreenshot(&page, QStringLiteral("page_bench_of_%1_scrolled").arg(lanes));
    }
}

}  // namespace
}  // namespace pelmo::gui
