// The owner-drawn controls and the dialog-unit geometry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTableWidgetItem>

#include "gui/ui/dialog_units.h"
#include "gui/ui/label_static.h"
#include "gui/ui/port_list.h"
#include "gui/ui/skin_button.h"
#include "gui_test_support.h"

namespace pelmo::gui {
namespace {

// One button state with the colours expected on the first and last row of its face. The band is
// row * 64 steps scaled down to 0..63, and the colours fall from white by whole-number shares of
// it.
struct FaceCase {
    bool hover;
    bool emphasised;
    QColor top;
    QColor bottom;  // row h - 1 of a 20-row face: band 63 * 19 / 20 = 59
};

// Worked from band 59: 59 / 3 = 19, 59 / 4 = 14 and 59 / 5 = 11, so the plain state ends at 255 -
// 19 = 236 for red and green and 255 - 11 = 244 for blue. Hover softens red and green to 255 - 14
// = 241; emphasis changes only blue.
const FaceCase kFaceCases[] = {
    {false, false, QColor(255, 255, 255), QColor(236, 236, 244)},
    {false, true, QColor(255, 255, 255), QColor(236, 236, 241)},
    {true, false, QColor(255, 255, 255), QColor(241, 241, 244)},
    {true, true, QColor(255, 255, 255), QColor(241, 241, 236)},
};

TEST(SkinButtonFace, RowsZeroAndLastForTheFourStates) {
    for (const FaceCase& c : kFaceCases) {
        SCOPED_TRACE(testing::Message() << "hover " << c.hover << " emphasised " << c.emphasised);
        EXPECT_EQ(SkinFaceColor(0, 20, c.hover, c.emphasised), c.top);
        EXPECT_EQ(SkinFaceColor(19, 20, c.hover, c.emphasised), c.bottom);
    }
    // A face of more than 64 rows reaches band 63 only past its end.
    EXPECT_EQ(SkinFaceColor(99, 100, false, false),
              QColor(255 - 62 / 3, 255 - 62 / 3, 255 - 62 / 5));
    // A row equal to the height is accepted and gives band 63: 63 / 3 = 21 and 63 / 5 = 12, hence
    // 234 and 243. Row 99 above gives 63 * 99 / 100 = 62.
    EXPECT_EQ(SkinFaceColor(100, 100, false, false), QColor(234, 234, 243));
}

// Ties the colours computed by SkinFaceColor to real pixels: image row 2 is face row 0 and image
// row 21 is face row 19, so the same table serves both tests.
TEST(SkinButtonFace, PaintedFaceCarriesTheGradient) {
    CSkinButton button(QStringLiteral("Upgrade"));
    button.resize(80, 24);  // face: rows 2..21, 20 rows
    // Four 80-pixel pictures at a step of 90 leave three gaps of 10; the last one starts at 270
    // and ends at 350, the full width.
    QImage strip(80 * 4 + 30, 24, QImage::Format_ARGB32);
    strip.fill(QColor(212, 208, 200));
    for (int i = 0; i < 4; ++i) {
        const FaceCase& c = kFaceCases[i];
        QImage image(80, 24, QImage::Format_ARGB32);
        image.fill(QColor(212, 208, 200));
        {
            // The inner scope ends the painter before the image is read or copied into the strip.
            QPainter painter(&image);
            // After the painter the flags are hover, focused, emphasised, pressed and enabled, in
            // that order; being plain bools, they can be swapped without a compile error.
            button.DrawFace(painter, c.hover, false, c.emphasised, false, true);
        }
        if (!c.hover) {
            // Column 5 lies inside the face and left of the text.
            EXPECT_EQ(QColor(image.pixel(5, 2)), c.top) << i;
            EXPECT_EQ(QColor(image.pixel(5, 21)), c.bottom) << i;
        } else {
            // The hover frame runs along the face's top and bottom edges.
            EXPECT_EQ(QColor(image.pixel(40, 2)), QColor(252, 210, 121)) << i;
            EXPECT_EQ(QColor(image.pixel(40, 21)), QColor(229, 151, 0)) << i;
            EXPECT_EQ(QColor(image.pixel(3, 12)), QColor(250, 196, 88)) << i;
        }
        QPainter(&strip).drawImage(i * 90, 0, image);
    }
    // Focused without hover: the blue frame; hovered and focused: amber only.
    QImage focused(80, 24, QImage::Format_ARGB32);
    focused.fill(Qt::white);
    {
        QPainter painter(&focused);
        button.DrawFace(painter, false, true, true, false, true);
    }
    EXPECT_EQ(QColor(focused.pixel(3, 12)), QColor(153, 198, 252));
    QImage both(80, 24, QImage::Format_ARGB32);
    both.fill(Qt::white);
    {
        QPainter painter(&both);
        button.DrawFace(painter, true, true, true, false, true);
    }
    EXPECT_EQ(QColor(both.pixel(3, 12)), QColor(250, 196, 88));
    // No dotted focus rectangle under the hover frame: the row where it
    // would run keeps the face colour.
    EXPECT_EQ(QColor(both.pixel(20, 5)), SkinFaceColor(3, 20, true, true));

    // The strip is only saved for viewing; nothing below is asserted.
    QLabel shot;
    shot.setPixmap(QPixmap::fromImage(strip));
    shot.resize(strip.size());
    test::SaveScreenshot(&shot, QStringLiteral("skin_button_states"));
}

TEST(SkinButtonFace, DisabledKeepsTheFaceAndEmbossesTheText) {
    CSkinButton button(QStringLiteral("Stop"));
    button.resize(80, 24);
    QImage image(80, 24, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        button.DrawFace(painter, false, false, false, false, false);
    }
    EXPECT_EQ(QColor(image.pixel(5, 2)), QColor(255, 255, 255));
    EXPECT_EQ(QColor(image.pixel(5, 21)), QColor(236, 236, 244));
    bool grey = false;
    // The search covers the middle of the button because glyph positions depend on the font; a
    // single pixel of the exact grey is enough.
    for (int x = 20; x < 60; ++x) {
        for (int y = 4; y < 20; ++y)
            grey = grey || QColor(image.pixel(x, y)) == QColor(128, 128, 128);
    }
    EXPECT_TRUE(grey) << "embossed text is drawn in the shadow grey";
}

TEST(SkinButtonFace, ADisabledButtonDrawsNoHoverFrame) {
    CSkinButton button(QStringLiteral("Upgrade"));
    button.resize(80, 24);
    button.show();
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 12), QPointF(40, 12), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers the move before it returns, so the hover state can be checked at once
    // without running the event loop.
    QApplication::sendEvent(&button, &move);
    ASSERT_TRUE(button.IsHover());
    // Probes the left side of the hover frame at mid-height, the same pixel the gradient test
    // reads.
    auto amber = [](const QImage& image) {
        return QColor(image.pixel(3, 12)) == QColor(250, 196, 88);
    };
    EXPECT_TRUE(amber(button.grab().toImage()));

    // Pressed, the page disables it while the mouse still rests on it.
    button.setEnabled(false);
    // Disabling must itself clear the hover state, as no leave event is sent here.
    EXPECT_FALSE(button.IsHover());
    EXPECT_FALSE(amber(button.grab().toImage()));
    QImage drawn(80, 24, QImage::Format_ARGB32);
    drawn.fill(Qt::white);
    {
        QPainter painter(&drawn);
        // Hover is passed as true together with enabled false, so DrawFace has to drop the frame
        // by itself, whatever IsHover says.
        button.DrawFace(painter, true, false, false, false, false);
    }
    EXPECT_FALSE(amber(drawn));
    EXPECT_EQ(QColor(drawn.pixel(5, 2)), QColor(255, 255, 255)) << "the face without hover";
}

// Compares two renderings instead of fixed pixels, so the result does not hang on the exact shape
// of the glyphs.
TEST(SkinButtonFace, PressedTextMovesOnePixel) {
    CSkinButton button(QStringLiteral("OK"));
    button.resize(60, 24);
    auto render = [&](bool pressed) {
        QImage image(60, 24, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        button.DrawFace(painter, false, false, false, pressed, true);
        return image;
    };
    const QImage up = render(false);
    const QImage down = render(true);
    int matches = 0;
    int dark = 0;
    for (int y = 3; y < 20; ++y) {
        for (int x = 3; x < 56; ++x) {
            if (qGray(up.pixel(x, y)) < 100) {
                ++dark;
                // The loops stop at column 55 and row 19, which keeps the shifted read inside the
                // 60 by 24 image.
                if (qGray(down.pixel(x + 1, y + 1)) < 100) ++matches;
            }
        }
    }
    // Without enough dark pixels the ratio below would say nothing about the text.
    ASSERT_GT(dark, 10);
    // Integer form of "more than 90 percent": with 50 dark pixels, 46 matches pass (460 > 450) and
    // 45 do not.
    EXPECT_GT(matches * 10, dark * 9);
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
