// The tool's pictures, drawn at run time: the login header (bitmap 269),
// the picture of each product model (359 for the Ostrel Q7), the picture
// shown before a model is known (140) and the list's small images (187).
#pragma once

#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QSize>

namespace pelmo::gui {

constexpr int kBitmapInitial = 140;
constexpr int kBitmapListImages = 187;
constexpr int kBitmapLoginHeader = 269;
constexpr int kBitmapOstrelQ7 = 359;
constexpr int kBitmapLiveUpdates = 270;

// Size of one small image of bitmap 187.
constexpr int kListImageWidth = 16;
constexpr int kListImageHeight = 15;

// The picture `id` drawn to fill `size`; a null pixmap for an unknown id.
QPixmap DrawBitmap(int id, QSize size);

// Bitmap 187 as drawn: a strip of 16 x 15 images on black, black being the
// transparent colour.
QPixmap ListImageStrip();
// Image `index` of the strip with black made transparent.
QPixmap ListImage(int index);
// How a row's last command stands, drawn as a white glyph on a disc.
enum class OutcomeGlyph { Tick, Cross, Stop, Warning };
// The disc's colour of each glyph: green, red, grey, amber.
QColor OutcomeColour(OutcomeGlyph glyph);
// The glyph on a disc of its colour filling `disc`.
void PaintOutcomeGlyph(QPainter& p, const QRectF& disc, OutcomeGlyph glyph, bool ring = true);
// Image 0 with the outcome of the row's last command in its corner.
QPixmap ListImageWithOutcome(OutcomeGlyph glyph);

enum class ToolbarGlyph { New, Open, Cut, Copy, Paste, Print, About };
// A 16 x 16 tool bar image.
QPixmap ToolbarImage(ToolbarGlyph glyph);

}  // namespace pelmo::gui
