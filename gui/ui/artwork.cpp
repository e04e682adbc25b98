#include "gui/ui/artwork.h"

#include <algorithm>

#include <QBitmap>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace pelmo::gui {

namespace {

const QColor kNavy(16, 42, 84);
const QColor kBlue(28, 94, 168);
const QColor kTeal(0, 150, 170);
const QColor kAmber(247, 170, 40);

// The size is in pixels, not points, so text keeps its proportion to the picture whatever the
// screen's resolution.
QFont SansFont(int pixelSize, int weight) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

// A handset seen from the front, filling `body`.
void PaintHandset(QPainter& p, const QRectF& body, bool lit) {
    // Details are fractions of the body's width or height, so the handset looks alike at any size.
    // The pens have a floor of 1 pixel, without which outlines would fade away on small pictures.
    const qreal w = body.width();
    const qreal r = w * 0.16;
    QLinearGradient shell(body.topLeft(), body.topRight());
    shell.setColorAt(0.0, QColor(58, 62, 70));
    shell.setColorAt(0.45, QColor(92, 98, 108));
    shell.setColorAt(1.0, QColor(40, 43, 50));
    p.setPen(QPen(QColor(22, 24, 28), qMax<qreal>(1.0, w * 0.015)));
    p.setBrush(shell);
    p.drawRoundedRect(body, r, r);

    // A body of 100 x 200 at the origin gives a screen at (7, 22) of 86 x 152. PaintModelOstrelQ7
    // and PaintInitial repeat these insets to place their screen contents, so the three must
    // change together.
    const QRectF screen =
        body.adjusted(w * 0.07, body.height() * 0.11, -w * 0.07, -body.height() * 0.13);
    QLinearGradient glass(screen.topLeft(), screen.bottomRight());
    if (lit) {
        glass.setColorAt(0.0, QColor(40, 120, 200));
        glass.setColorAt(0.55, QColor(18, 70, 140));
        glass.setColorAt(1.0, QColor(10, 36, 80));
    } else {
        glass.setColorAt(0.0, QColor(70, 78, 90));
        glass.setColorAt(1.0, QColor(30, 34, 40));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(glass);
    p.drawRoundedRect(screen, w * 0.02, w * 0.02);

    // Reflection across the glass.
    QPainterPath shine;
    // A triangle in the top left corner, reaching 62% along the top edge and 42% down the left
    // one; the low alpha lets the glass show through.
    shine.moveTo(screen.topLeft());
    shine.lineTo(screen.left() + screen.width() * 0.62, screen.top());
    shine.lineTo(screen.left(), screen.top() + screen.height() * 0.42);
    shine.closeSubpath();
    p.setBrush(QColor(255, 255, 255, 34));
    p.drawPath(shine);

    // Earpiece, camera and home key.
    p.setBrush(QColor(20, 22, 26));
    const QRectF ear(body.center().x() - w * 0.14, body.top() + body.height() * 0.045, w * 0.28,
                     body.height() * 0.018);
    // A radius of half the height turns the bar's ends into half circles.
    p.drawRoundedRect(ear, ear.height() / 2, ear.height() / 2);
    p.drawEllipse(QPointF(body.left() + w * 0.24, ear.center().y()), w * 0.03, w * 0.03);
    p.setPen(QPen(QColor(120, 126, 136), qMax<qreal>(1.0, w * 0.012)));
    p.setBrush(QColor(34, 36, 42));
    // Centres the key in the strip below the screen: with the 100 x 200 body the screen ends at
    // 174, so keyY is 187 and the key spans 183.5 to 190.5.
    const qreal keyY = screen.bottom() + (body.bottom() - screen.bottom()) / 2;
    p.drawRoundedRect(QRectF(body.center().x() - w * 0.12, keyY - w * 0.035, w * 0.24, w * 0.07),
                      w * 0.035, w * 0.035);
}

// Painted from back to front: gradient, traces, rule, text, handset, arrow. Nearly all distances
// derive from the height, so a wider header gains room between the text and the handset rather
// than a larger handset.
void PaintLoginHeader(QPainter& p, QSize size) {
    const QRectF all(QPointF(0, 0), QSizeF(size));
    QLinearGradient sky(all.topLeft(), all.topRight());
    sky.setColorAt(0.0, kNavy);
    sky.setColorAt(0.6, kBlue);
    sky.setColorAt(1.0, kTeal);
    p.fillRect(all, sky);

    // Faint circuit traces behind the title.
    p.setPen(QPen(QColor(255, 255, 255, 28), 1));
    const qreal h = all.height();
    // Six traces, from 18% to 83% of the height. Their starts cycle through 42%, 47% and 52% of
    // the width; each has a dot, a level run and a 45-degree rise, since the last piece moves h *
    // 0.12 both across and up.
    for (int i = 0; i < 6; ++i) {
        const qreal y = h * (0.18 + 0.13 * i);
        const qreal x0 = all.width() * (0.42 + 0.05 * (i % 3));
        p.drawLine(QPointF(x0, y), QPointF(x0 + all.width() * 0.18, y));
        p.drawLine(QPointF(x0 + all.width() * 0.18, y),
                   QPointF(x0 + all.width() * 0.18 + h * 0.12, y - h * 0.12));
        p.drawEllipse(QPointF(x0, y), 1.5, 1.5);
    }

    // Amber rule along the bottom edge.
    p.fillRect(QRectF(0, h - qMax<qreal>(2.0, h * 0.06), all.width(), qMax<qreal>(2.0, h * 0.06)),
               kAmber);

    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::white);
    p.setFont(SansFont(qRound(h * 0.42), QFont::Bold));
    const QRectF titleRect(h * 0.35, h * 0.08, all.width() * 0.6, h * 0.55);
    p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Pelmo"));
    p.setPen(QColor(210, 228, 250));
    // Below a header height of about 40 the scaled size would drop under 8 pixels, so it is held
    // there to stay legible.
    p.setFont(SansFont(qMax(8, qRound(h * 0.2)), QFont::Normal));
    p.drawText(QRectF(h * 0.37, h * 0.58, all.width() * 0.7, h * 0.3),
               Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Ostrel service upgrade"));

    // A handset with a download arrow at the right.
    const qreal phoneH = h * 0.78;
    // With h = 100 the handset is 39 x 78, starts 95 pixels from the right edge and ends at y =
    // 86, clear of the amber rule that begins at 94.
    const QRectF phone(all.width() - h * 0.95, h * 0.08, phoneH * 0.5, phoneH);
    PaintHandset(p, phone, true);
    p.setPen(Qt::NoPen);
    p.setBrush(kAmber);
    const QPointF c(phone.center().x(), phone.center().y());
    // The unit of the arrow: the shaft is 0.9a wide, the head 2.2a, and the whole runs from 1.3a
    // above the handset's centre to 1.1a below it.
    const qreal a = phone.width() * 0.22;
    QPainterPath arrow;
    arrow.moveTo(c.x() - a * 0.45, c.y() - a * 1.3);
    arrow.lineTo(c.x() + a * 0.45, c.y() - a * 1.3);
    arrow.lineTo(c.x() + a * 0.45, c.y() - a * 0.1);
    arrow.lineTo(c.x() + a * 1.1, c.y() - a * 0.1);
    arrow.lineTo(c.x(), c.y() + a * 1.1);
    arrow.lineTo(c.x() - a * 1.1, c.y() - a * 0.1);
    arrow.lineTo(c.x() - a * 0.45, c.y() - a * 0.1);
    arrow.closeSubpath();
    p.drawPath(arrow);
}

// Covers the whole picture with an opaque gradient, so it must run before anything else is
// painted.
void PaintStage(QPainter& p, QSize size) {
    const QRectF all(QPointF(0, 0), QSizeF(size));
    QLinearGradient back(all.topLeft(), all.bottomLeft());
    back.setColorAt(0.0, QColor(252, 253, 255));
    back.setColorAt(1.0, QColor(226, 232, 242));
    p.fillRect(all, back);
    // Soft floor shadow.
    QRadialGradient shadow(QPointF(all.center().x(), all.height() * 0.93), all.width() * 0.42);
    shadow.setColorAt(0.0, QColor(0, 0, 0, 60));
    shadow.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(QPointF(all.center().x(), all.height() * 0.93), all.width() * 0.42,
                  all.height() * 0.035);
}

// Places a body twice as high as wide, limited by height first and by width if it would be too
// broad. A 200 x 300 picture gives 117 x 234 at (41.5, 21). At 100 x 300 that width exceeds the
// limit of 62, so the body becomes 62 x 124. At least 15% of the height stays free below it for a
// caption or a cable.
QRectF HandsetRect(QSize size) {
    const qreal maxH = size.height() * 0.78;
    const qreal maxW = size.width() * 0.62;
    qreal h = maxH;
    qreal w = h * 0.5;
    if (w > maxW) {
        w = maxW;
        h = w * 2;
    }
    return QRectF((size.width() - w) / 2, size.height() * 0.07, w, h);
}

void PaintModelOstrelQ7(QPainter& p, QSize size) {
    PaintStage(p, size);
    const QRectF body = HandsetRect(size);
    PaintHandset(p, body, true);
    // Home screen: clock and a grid of app tiles.
    const qreal w = body.width();
    // The same insets as in PaintHandset, so that the clock and the tiles land on the glass.
    const QRectF screen =
        body.adjusted(w * 0.07, body.height() * 0.11, -w * 0.07, -body.height() * 0.13);
    p.setPen(QColor(235, 243, 255));
    p.setFont(SansFont(qMax(7, qRound(screen.height() * 0.11)), QFont::DemiBold));
    p.drawText(QRectF(screen.left(), screen.top() + screen.height() * 0.06, screen.width(),
                      screen.height() * 0.16),
               Qt::AlignCenter, QStringLiteral("16:00"));
    const QColor tiles[] = {QColor(247, 170, 40),  QColor(80, 200, 120),  QColor(240, 90, 80),
                            QColor(120, 170, 255), QColor(190, 120, 230), QColor(60, 200, 210)};
    const qreal tile = screen.width() * 0.2;
    // Three tiles take 60% of the screen's width and four equal gaps share the rest. On a screen
    // 100 wide, tiles of 20 start at 10, 40 and 70.
    const qreal gap = (screen.width() - 3 * tile) / 4;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 6; ++i) {
        const qreal x = screen.left() + gap + (i % 3) * (tile + gap);
        // The integer division i / 3 gives the row and i % 3 the column, so tiles 0 to 2 fill the
        // upper row and 3 to 5 the lower.
        const qreal y = screen.top() + screen.height() * 0.36 + (i / 3) * (tile + gap);
        p.setBrush(tiles[i]);
        p.drawRoundedRect(QRectF(x, y, tile, tile), tile * 0.25, tile * 0.25);
    }
    p.setPen(QColor(60, 66, 78));
    p.setFont(SansFont(qMax(8, qRound(size.height() * 0.055)), QFont::Bold));
    // Keeps 2% of the height free above and below the caption. At 200 x 300 the body ends at 255
    // and the caption runs from 261 to 294.
    p.drawText(QRectF(0, body.bottom() + size.height() * 0.02, size.width(),
                      size.height() - body.bottom() - size.height() * 0.04),
               Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("Ostrel Q7"));
}

void PaintInitial(QPainter& p, QSize size) {
    PaintStage(p, size);
    const QRectF body = HandsetRect(size);
    PaintHandset(p, body, false);
    // A USB cable rising into the handset's bottom edge.
    const qreal w = body.width();
    // The plug's top centre, a little below the body so that a gap shows between them.
    const QPointF plug(body.center().x(), body.bottom() + w * 0.04);
    QPainterPath cable;
    cable.moveTo(plug.x(), plug.y() + w * 0.18);
    // Ends at 102% of the height, beyond the lower edge, so the cable seems to run out of the
    // picture instead of stopping in it.
    cable.cubicTo(plug.x(), size.height() * 0.98, plug.x() - w * 0.9, size.height() * 0.9,
                  plug.x() - w * 0.9, size.height() * 1.02);
    p.setPen(QPen(QColor(70, 74, 82), qMax<qreal>(2.0, w * 0.06), Qt::SolidLine, Qt::RoundCap));
    // drawPath also fills open paths, so with the brush left by PaintHandset the cable's bend
    // would come out as a solid shape.
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 156, 166));
    // Drawn after the cable, whose first stretch it covers: the cable starts 0.18w below the
    // plug's top and the plug is 0.2w high.
    p.drawRoundedRect(QRectF(plug.x() - w * 0.1, plug.y(), w * 0.2, w * 0.2), w * 0.03, w * 0.03);
    // The USB trident on the dark screen.
    const QRectF screen =
        body.adjusted(w * 0.07, body.height() * 0.11, -w * 0.07, -body.height() * 0.13);
    const QPointF c = screen.center();
    // The unit of the trident, which reaches 1.25s above the screen's centre and 1.16s below it,
    // counting the arrow head and the bottom disc.
    const qreal s = screen.width() * 0.3;
    p.setPen(QPen(QColor(150, 200, 255), qMax<qreal>(1.5, s * 0.1), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(c.x(), c.y() + s), QPointF(c.x(), c.y() - s));
    // The branches leave the trunk at different heights, the left at 0.3s below the centre and the
    // right at 0.55s. The disc and the square further down sit on their outer ends.
    p.drawLine(QPointF(c.x(), c.y() + s * 0.3), QPointF(c.x() - s * 0.55, c.y() - s * 0.1));
    p.drawLine(QPointF(c.x(), c.y() + s * 0.55), QPointF(c.x() + s * 0.55, c.y() + s * 0.1));
    p.setBrush(QColor(150, 200, 255));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(c.x(), c.y() + s), s * 0.16, s * 0.16);
    p.drawEllipse(QPointF(c.x() - s * 0.55, c.y() - s * 0.15), s * 0.12, s * 0.12);
    p.drawRect(QRectF(c.x() + s * 0.45, c.y() + s * 0.0, s * 0.2, s * 0.2));
    QPainterPath head;
    // The head's base lies at 0.9s, below the trunk's end at 1.0s, so the two overlap without a
    // gap.
    head.moveTo(c.x(), c.y() - s * 1.25);
    head.lineTo(c.x() + s * 0.2, c.y() - s * 0.9);
    head.lineTo(c.x() - s * 0.2, c.y() - s * 0.9);
    head.closeSubpath();
    p.drawPath(head);
}

void PaintLiveUpdates(QPainter& p, QSize size) {
    const QRectF all(QPointF(0, 0), QSizeF(size));
    QLinearGradient back(all.topLeft(), all.bottomRight());
    back.setColorAt(0.0, kBlue);
    back.setColorAt(1.0, kTeal);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    // The inset of 1 pixel keeps the smoothed edge inside the pixmap. Outside the rounded corners
    // the transparent fill from DrawBitmap shows.
    p.drawRoundedRect(all.adjusted(1, 1, -1, -1), all.width() * 0.18, all.width() * 0.18);
    // Circular arrows around a download arrow.
    const QPointF c = all.center();
    const qreal r = all.width() * 0.3;
    p.setPen(QPen(Qt::white, qMax<qreal>(2.0, all.width() * 0.07), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. The arcs run
    // from 30 to 180 and from 210 to 360 degrees, leaving two gaps of 30 degrees, which the round
    // caps narrow.
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 30 * 16, 150 * 16);
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 210 * 16, 150 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(kAmber);
    const qreal a = r * 0.5;
    QPainterPath arrow;
    arrow.moveTo(c.x() - a * 0.4, c.y() - a);
    arrow.lineTo(c.x() + a * 0.4, c.y() - a);
    arrow.lineTo(c.x() + a * 0.4, c.y());
    arrow.lineTo(c.x() + a, c.y());
    arrow.lineTo(c.x(), c.y() + a);
    arrow.lineTo(c.x() - a, c.y());
    arrow.lineTo(c.x() - a * 0.4, c.y());
    arrow.closeSubpath();
    p.drawPath(arrow);
}

void PaintListImage(QPainter& p, const QRect& cell) {
    // A small handset with a green link dot, on black.
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRect body(cell.left() + 4, cell.top() + 1, 7, 13);
    p.setPen(QColor(40, 44, 52));
    p.setBrush(QColor(88, 96, 110));
    // An outline covers one pixel more than its rectangle each way, so the rectangle is shrunk to
    // make the handset exactly 7 x 13.
    p.drawRect(body.adjusted(0, 0, -1, -1));
    p.fillRect(QRect(body.left() + 1, body.top() + 2, 5, 7), QColor(60, 140, 220));
    p.fillRect(QRect(body.left() + 3, body.bottom() - 2, 1, 1), QColor(200, 204, 210));
    p.fillRect(QRect(cell.left() + 12, cell.top() + 9, 3, 3), QColor(60, 200, 90));
    // A single pixel at x = 11 joins the handset, whose right edge is at 10, to the dot starting
    // at 12.
    p.fillRect(QRect(cell.left() + 11, cell.top() + 10, 1, 1), QColor(60, 200, 90));
}

}  // namespace

QPixmap DrawBitmap(int id, QSize size) {
    // True if either side is zero or negative; there would be nothing to paint on.
    if (size.isEmpty()) return QPixmap();
    QPixmap pixmap(size);
    pixmap.fill(id == kBitmapLiveUpdates ? QColor(Qt::transparent) : QColor(Qt::white));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (id) {
        case kBitmapLoginHeader:
            PaintLoginHeader(p, size);
            break;
        case kBitmapOstrelQ7:
            PaintModelOstrelQ7(p, size);
            break;
        case kBitmapInitial:
            PaintInitial(p, size);
            break;
        case kBitmapLiveUpdates:
            PaintLiveUpdates(p, size);
            break;
        // An unknown id ends here, and so does kBitmapListImages, whose picture comes from
        // ListImageStrip.
        default:
            p.end();
            return QPixmap();
    }
    // Ended by hand because the return value is made before p's destructor would run; the pixmap
    // must not leave while still being painted on.
    p.end();
    return pixmap;
}

QPixmap ListImageStrip() {
    QPixmap strip(kListImageWidth, kListImageHeight);
    strip.fill(Qt::black);
    QPainter p(&strip);
    PaintListImage(p, QRect(0, 0, kListImageWidth, kListImageHeight));
    p.end();
    return strip;
}

QPixmap ListImage(int index) {
    const QPixmap strip = ListImageStrip();
    // The strip is one cell wide, so index 0 is the only one that lies on it. More images need a
    // wider strip and a PaintListImage call for each.
    QPixmap image = strip.copy(index * kListImageWidth, 0, kListImageWidth, kListImageHeight);
    // MaskInColor turns the matching pixels transparent, so a list image must not use pure black
    // for a visible part.
    image.setMask(image.createMaskFromColor(Qt::black, Qt::MaskInColor));
    return image;
}

QColor OutcomeColour(OutcomeGlyph glyph) {
    switch (glyph) {
        case OutcomeGlyph::Tick:
            return QColor(0, 140, 0);
        case OutcomeGlyph::Cross:
            return QColor(205, 0, 0);
        case OutcomeGlyph::Stop:
            return QColor(105, 105, 105);
        case OutcomeGlyph::Warning:
            return QColor(200, 110, 0);
    }
    return QColor();
}

void PaintOutcomeGlyph(QPainter& p, const QRectF& disc, OutcomeGlyph glyph, bool ring) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    // A white ring keeps the disc apart from any background, the selection's too.
    p.setPen(ring ? QPen(Qt::white, 1) : Qt::NoPen);
    p.setBrush(OutcomeColour(glyph));
    p.drawEllipse(disc);
    // The glyph in units of the disc: 0..1 across and down.
    auto at = [&](double x, double y) {
        return QPointF(disc.left() + x * disc.width(), disc.top() + y * disc.height());
    };
    const double stroke = std::max(1.2, disc.width() / 5.0);
    p.setPen(QPen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
        case OutcomeGlyph::Tick: {
            const QPointF tick[] = {at(0.26, 0.53), at(0.44, 0.71), at(0.76, 0.30)};
            p.drawPolyline(tick, 3);
            break;
        }
        case OutcomeGlyph::Cross:
            p.drawLine(at(0.31, 0.31), at(0.69, 0.69));
            p.drawLine(at(0.69, 0.31), at(0.31, 0.69));
            break;
        case OutcomeGlyph::Stop:
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawRect(QRectF(at(0.32, 0.32), at(0.68, 0.68)));
            break;
        case OutcomeGlyph::Warning:
            p.drawLine(at(0.5, 0.24), at(0.5, 0.56));
            p.drawPoint(at(0.5, 0.76));
            break;
    }
    p.restore();
}

QPixmap ListImageWithOutcome(OutcomeGlyph glyph) {
    QPixmap image = ListImage(0);
    QPainter p(&image);
    // Over the link dot.
    PaintOutcomeGlyph(p, QRectF(8.5, 6.5, 7, 7), glyph);
    p.end();
    return image;
}

namespace {

// Draws a sheet with its top right corner cut by 3 pixels. It leaves its own pen and white brush
// in the painter, so callers set theirs again before drawing on.
void PaintPage(QPainter& p, const QRectF& r) {
    QPainterPath page;
    page.moveTo(r.left(), r.top());
    page.lineTo(r.right() - 3, r.top());
    page.lineTo(r.right(), r.top() + 3);
    page.lineTo(r.right(), r.bottom());
    page.lineTo(r.left(), r.bottom());
    page.closeSubpath();
    p.setPen(QPen(QColor(90, 96, 108), 1));
    p.setBrush(Qt::white);
    p.drawPath(page);
}

}  // namespace

QPixmap ToolbarImage(ToolbarGlyph glyph) {
    QPixmap image(16, 16);
    image.fill(Qt::transparent);
    QPainter p(&image);
    // With smoothing on, a pen 1 pixel wide is sharp only when centred on a pixel, hence the many
    // coordinates ending in .5.
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(60, 66, 78);
    switch (glyph) {
        case ToolbarGlyph::New:
            PaintPage(p, QRectF(3.5, 1.5, 9, 13));
            p.setPen(QPen(kAmber, 1.5));
            p.drawLine(QPointF(11, 9), QPointF(11, 15));
            p.drawLine(QPointF(8, 12), QPointF(14, 12));
            break;
        case ToolbarGlyph::Open:
            p.setPen(QPen(QColor(150, 110, 20), 1));
            p.setBrush(QColor(240, 200, 90));
            p.drawRect(QRectF(1.5, 4.5, 12, 9));
            p.setBrush(QColor(252, 222, 130));
            // The lighter front leans over the back: its top edge is shifted 2 pixels to the right
            // of its bottom edge, which makes the folder look open.
            p.drawPolygon(QPolygonF(
                {QPointF(3.5, 7.5), QPointF(15, 7.5), QPointF(13, 13.5), QPointF(1.5, 13.5)}));
            break;
        case ToolbarGlyph::Cut:
            p.setPen(QPen(ink, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(4.5, 12), 2.5, 2.5);
            p.drawEllipse(QPointF(11.5, 12), 2.5, 2.5);
            // Each blade runs from one ring to the opposite upper side; they cross at x = 8,
            // midway between the rings.
            p.drawLine(QPointF(6, 10), QPointF(11, 1.5));
            p.drawLine(QPointF(10, 10), QPointF(5, 1.5));
            break;
        case ToolbarGlyph::Copy:
            PaintPage(p, QRectF(1.5, 1.5, 8, 10));
            // The white fill hides part of the first sheet, so the order decides which one lies in
            // front.
            PaintPage(p, QRectF(6.5, 4.5, 8, 10));
            break;
        case ToolbarGlyph::Paste:
            p.setPen(QPen(QColor(120, 80, 30), 1));
            p.setBrush(QColor(196, 150, 90));
            p.drawRoundedRect(QRectF(1.5, 2.5, 10, 12), 1.5, 1.5);
            p.setBrush(QColor(150, 156, 166));
            p.drawRect(QRectF(4.5, 1.5, 4, 3));
            PaintPage(p, QRectF(7.5, 6.5, 7, 8.5));
            break;
        case ToolbarGlyph::Print:
            // The order gives the depth: the printer's body hides the foot of this sheet, and the
            // second sheet is laid over the body.
            PaintPage(p, QRectF(4.5, 1.5, 7, 6));
            p.setPen(QPen(ink, 1));
            p.setBrush(QColor(170, 176, 186));
            p.drawRoundedRect(QRectF(1.5, 6.5, 13, 6), 1.5, 1.5);
            PaintPage(p, QRectF(4.5, 10.5, 7, 4));
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(60, 200, 90));
            p.drawEllipse(QPointF(12.5, 8.5), 0.9, 0.9);
            break;
        case ToolbarGlyph::About:
            p.setPen(QPen(QColor(20, 70, 150), 1));
            p.setBrush(kBlue);
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
            // The round cap turns a single point into a disc as wide as the pen, the dot of the
            // letter i.
            p.drawPoint(QPointF(8, 4.8));
            p.drawLine(QPointF(8, 7.5), QPointF(8, 11.5));
            break;
    }
    p.end();
    return image;
}

}  // namespace pelmo::gui
