// The tool's controls and the dialog-unit geometry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTableWidgetItem>
#include <cstdlib>

#include "gui/ui/dialog_units.h"
#include "gui/ui/label_static.h"
#include "gui/ui/port_list.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"

namespace pelmo::gui {
namespace {

// The tool's buttons are the style's: as tall as it asks, centred on the
// rectangle of their template.
TEST(SkinButton, TakesTheStylesHeightCentredOnItsTemplateRect) {
    QWidget dialog;
    auto* button = new CSkinButton(QStringLiteral("Get Version"), &dialog);
    const QRect rect(40, 10, 60, 40);
    button->SetTemplateRect(rect);
    EXPECT_EQ(button->height(), button->sizeHint().height());
    EXPECT_GE(button->width(), rect.width());
    EXPECT_LE(std::abs(button->geometry().center().y() - rect.center().y()), 1);
    EXPECT_LE(std::abs(button->geometry().center().x() - rect.center().x()), 1);
    auto* other = new CSkinButton(QStringLiteral("Stop"), &dialog);
    other->SetTemplateRect(QRect(110, 10, 60, 12));
    EXPECT_EQ(other->height(), button->height()) << "every button alike";
}

TEST(LabelStatic, ColourFontBufferAndLineFeeds) {
    CLabelStatic label(QStringLiteral("one\ntwo"));
    EXPECT_EQ(label.TextColor(), QColor(51, 51, 51));
    // The font may come out up to two pixels lower than kFontHeight but never higher.
    EXPECT_LE(QFontMetrics(label.font()).height(), CLabelStatic::kFontHeight);
    EXPECT_GE(QFontMetrics(label.font()).height(), CLabelStatic::kFontHeight - 2);
    label.resize(120, 60);
    QImage image(label.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    label.render(&image);
    // Rows with ink form two bands: two lines.
    int bands = 0;
    bool inBand = false;
    for (int y = 0; y < image.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < image.width(); ++x) ink = ink || qGray(image.pixel(x, y)) < 160;
        // A band is counted only where ink follows a blank row, so the two lines need at least one
        // empty row between them.
        if (ink && !inBand) ++bands;
        inBand = ink;
    }
    EXPECT_EQ(bands, 2);

    label.SetText(QString(2000, QLatin1Char('a')));
    EXPECT_EQ(label.Text().size(), CLabelStatic::kBufferSize - 1);
    // A cut never splits a character.
    label.SetText(QString(1023, QLatin1Char('a')) + QString::fromUtf8("é"));
    // The last character takes two bytes in UTF-8 and is dropped whole, leaving just the 1023
    // letters.
    EXPECT_EQ(label.Text(), QString(1023, QLatin1Char('a')));
}

// Horizontal units are x * baseX / 4 and vertical ones y * baseY / 8, rounded to nearest with
// halves going up: 213 * 6 / 4 = 319.5 gives 320. Sizes are converted on their own, not as the
// difference of two edges: a height of 14 at base 13 is 22.75, so 23, while the rounded edges 224
// and 202 would give 22.
TEST(DialogUnitsTest, ConvertsWithTheFontsUnits) {
    struct Case {
        int baseX, baseY, l, t, w, h;
        QRect expected;
    };
    const Case cases[] = {
        {6, 13, 0, 0, 213, 148, QRect(0, 0, 320, 241)},
        {6, 13, 26, 124, 50, 14, QRect(39, 202, 75, 23)},
        {7, 14, 480, 235, 4, 8, QRect(840, 411, 7, 14)},
        {8, 16, 113, 62, 355, 132, QRect(226, 124, 710, 264)},
    };
    for (const Case& c : cases) {
        DialogUnits du{c.baseX, c.baseY};
        EXPECT_EQ(du.Rect(c.l, c.t, c.w, c.h), c.expected) << c.baseX << "x" << c.baseY;
    }
    // The default units follow the font in use, so only loose bounds are checked.
    const DialogUnits def = DefaultDialogUnits();
    EXPECT_GT(def.baseX, 2);
    EXPECT_GT(def.baseY, def.baseX);
}

TEST(PortListTest, WritesOnlyChangedCellsAndCannotBeEdited) {
    PortList list;
    list.setColumnCount(2);
    list.AppendRow({QStringLiteral("New"), QStringLiteral("N/A")}, QIcon());
    // The return value tells whether the cell was changed: the same text gives false, and so does
    // row 3 below, which does not exist.
    EXPECT_FALSE(list.SetCellText(0, 0, QStringLiteral("New")));
    EXPECT_TRUE(list.SetCellText(0, 0, QStringLiteral("COM3")));
    EXPECT_TRUE(list.SetCellText(0, 1, QStringLiteral("n/a")));  // case-sensitive
    EXPECT_FALSE(list.SetCellText(3, 0, QStringLiteral("x")));
    EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(list.item(0, 0)->textAlignment(), Qt::AlignCenter);
}

TEST(PortListTest, ScrollingTakesTheFocus) {
    QWidget window;
    // The window owns both children and deletes them when it goes out of scope.
    auto* edit = new QLineEdit(&window);
    edit->setGeometry(0, 0, 100, 20);
    auto* list = new PortList(&window);
    list->setColumnCount(1);
    list->setGeometry(0, 30, 200, 60);
    // Twenty rows do not fit in a height of 60, which gives the scroll bar a range to move in.
    for (int i = 0; i < 20; ++i) list->AppendRow({QString::number(i)}, QIcon());
    window.resize(220, 100);
    window.show();
    QApplication::setActiveWindow(&window);
    edit->setFocus();
    // Focus arrives only once the window is active, so wait for it; unless the edit holds it
    // first, the final check would not show that scrolling moved it.
    ASSERT_TRUE(test::WaitFor([&] { return edit->hasFocus(); }));
    // Moves the bar from code, with no click that could bring the focus along.
    list->verticalScrollBar()->setValue(3);
    EXPECT_TRUE(list->hasFocus());
}

}  // namespace
}  // namespace pelmo::gui
