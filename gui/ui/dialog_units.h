// Dialog-unit geometry. Every dialog and the page give their rectangles in
// dialog units of an 8-point font; one unit across is a quarter of the
// font's average character width, one unit down an eighth of its height.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace pelmo::gui {

struct DialogUnits {
    int baseX = 0;  // average character width in pixels
    int baseY = 0;  // character height in pixels

    int X(int du) const { return (du * baseX + 2) / 4; }
    int Y(int du) const { return (du * baseY + 4) / 8; }
    // A left, top, width, height rectangle.
    QRect Rect(int left, int top, int width, int height) const;
    QSize Size(int width, int height) const { return QSize(X(width), Y(height)); }
};

// The font every dialog of the tool is laid out in: the application's font
// at 8 points.
QFont DialogFont();

// Units of `font` (the average width over the 52 Latin letters, rounded).
DialogUnits DialogUnitsOf(const QFont& font);

// Units of DialogFont().
DialogUnits DefaultDialogUnits();

// Marks a dialog whose Escape key acts as its Cancel or Close, as the
// desktop's dialogs do; the application swallows Escape everywhere else, so
// that the page never closes.
void LetEscapeClose(QWidget* dialog);
// True for a window marked so.
bool EscapeCloses(const QWidget* window);

}  // namespace pelmo::gui
