/*
 * Draws a push button by hand and keeps its hover state itself. Mouse moves, leaving and being
 * disabled change the hover flags and ask for a repaint; paintEvent then hands the current state
 * to DrawFace. DrawFace takes the state as arguments but the size, font, palette and text from the
 * widget, so a state can be drawn that the button is not in. The mask set on each resize and the
 * outline painted last come from the same rounded path.
 */
#include "gui/ui/skin_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace pelmo::gui {

namespace {

constexpr int kBands = 64;
// Used as a diameter: RoundedOutline halves it, which gives a radius of 2.5 px.
constexpr int kCorner = 5;
constexpr int kEdge = 2;  // the system's 3-D edge width and height

// The frame constants below fill this by position, so the order left, right, top, bottom must
// stay.
struct FramePens {
    QColor left, right, top, bottom;
};
const FramePens kHoverPens{QColor(250, 196, 88), QColor(251, 202, 106), QColor(252, 210, 121),
                           QColor(229, 151, 0)};
const FramePens kFocusPens{QColor(153, 198, 252), QColor(162, 189, 252), QColor(162, 201, 255),
                           QColor(162, 201, 255)};

QPainterPath RoundedOutline(const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect, kCorner / 2.0, kCorner / 2.0);
    return path;
}

}  // namespace

// Maps the row to a band from 0 to 63 and darkens white by a fraction of the band. Row 10 of 20 is
// band 63 * 10 / 20 = 31: a plain face gets 255 - 31 / 3 = 245 for red and green and 255 - 31 / 5
// = 249 for blue. Emphasis changes blue only. A height of zero or less gives band 0, which is
// white, and rows outside the face are clamped.
QColor SkinFaceColor(int y, int faceHeight, bool hover, bool emphasised) {
    int band = faceHeight > 0 ? (kBands - 1) * y / faceHeight : 0;
    if (band < 0) band = 0;
    if (band > kBands - 1) band = kBands - 1;
    int redGreen = 0;
    int blue = 0;
    if (!hover) {
        redGreen = 255 - band / 3;
        blue = emphasised ? 255 - band / 4 : 255 - band / 5;
    } else {
        redGreen = 255 - band / 4;
        blue = emphasised ? 255 - band / 3 : 255 - band / 5;
    }
    return QColor(redGreen, redGreen, blue);
}

CSkinButton::CSkinButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    // Without tracking, moves arrive only while a mouse button is held, and mouseMoveEvent could
    // not notice a mouse that merely passes over.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover, false);
}

bool CSkinButton::IsEmphasised() const {
    return hasFocus() || isDown() || isDefault();
}

// The mask cuts off both painting and mouse input outside the rounded shape. It does not follow
// the widget's size, so it is built again here.
void CSkinButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    const QPolygon outline =
        RoundedOutline(QRectF(rect()).adjusted(0, 0, 1, 1)).toFillPolygon().toPolygon();
    setMask(QRegion(outline));
}

void CSkinButton::mouseMoveEvent(QMouseEvent* event) {
    // Only the first move after entering repaints; later ones find the flag set. The two flags are
    // set and cleared together, so whatever ends the hover must clear both, or the next move would
    // not bring it back.
    if (!m_bTracking) {
        m_bTracking = true;
        m_bHover = true;
        update();
    }
    QPushButton::mouseMoveEvent(event);
}

void CSkinButton::leaveEvent(QEvent* event) {
    m_bHover = false;
    m_bTracking = false;
    update();
    QPushButton::leaveEvent(event);
}

void CSkinButton::changeEvent(QEvent* event) {
    // A button disabled under the mouse (Upgrade, once pressed) gets no leave
    // notification while disabled: it forgets the hover there.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        m_bHover = false;
        m_bTracking = false;
        update();
    }
    QPushButton::changeEvent(event);
}

void CSkinButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    DrawFace(painter, m_bHover, hasFocus(), IsEmphasised(), isDown(), isEnabled());
}

// Paints from back to front: face, edge strips, frame, focus dots, outline, text. Each layer
// covers part of the one before, so the order matters.
void CSkinButton::DrawFace(QPainter& painter, bool hover, bool focused, bool emphasised,
                           bool pressed, bool enabled) const {
    const QRect item = rect();
    // A disabled button takes no click, so it shows no hover either.
    if (!enabled) hover = false;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Face: one colour per row, 64 bands from top to bottom.
    const QRect face = item.adjusted(kEdge, kEdge, -kEdge, -kEdge);
    // On a button too low for a face this is zero or negative: the row loops do nothing and both
    // end strips come out white.
    const int h = face.height();
    for (int y = 0; y < h; ++y) {
        painter.setPen(SkinFaceColor(y, h, hover, emphasised));
        painter.drawLine(face.left(), face.top() + y, face.right(), face.top() + y);
    }
    // The corners outside the face keep the face's end colours so the
    // rounded outline closes on colour, not on the parent's background.
    painter.fillRect(QRect(item.left(), item.top(), item.width(), kEdge),
                     SkinFaceColor(0, h, hover, emphasised));
    painter.fillRect(QRect(item.left(), face.bottom() + 1, item.width(), kEdge),
                     SkinFaceColor(h - 1, h, hover, emphasised));
    for (int y = 0; y < h; ++y) {
        const QColor c = SkinFaceColor(y, h, hover, emphasised);
        painter.fillRect(QRect(item.left(), face.top() + y, kEdge, 1), c);
        painter.fillRect(QRect(face.right() + 1, face.top() + y, kEdge, 1), c);
    }

    // Frame on the face's edges: left, right, top, bottom.
    const FramePens* pens = hover ? &kHoverPens : (focused ? &kFocusPens : nullptr);
    if (pens != nullptr) {
        painter.fillRect(QRect(face.left(), face.top(), 3, face.height()), pens->left);
        // QRect::right() is the last column inside the rectangle, so starting at right() - 2 with
        // width 3 covers the last three columns. The bottom strip uses bottom() - 1 for two rows
        // in the same way.
        painter.fillRect(QRect(face.right() - 2, face.top(), 3, face.height()), pens->right);
        painter.fillRect(QRect(face.left(), face.top(), face.width(), 2), pens->top);
        painter.fillRect(QRect(face.left(), face.bottom() - 1, face.width(), 2), pens->bottom);
    }
    if (!hover && focused) {
        QPen dotted(QColor(0, 0, 0));
        dotted.setStyle(Qt::DotLine);
        painter.setPen(dotted);
        painter.setBrush(Qt::NoBrush);
        // drawRect with a 1 px pen reaches one pixel past the rectangle on the right and bottom.
        // The -4 therefore puts the dots in column right() - 3, directly beside the 3 px frame, as
        // the 3 does on the left.
        painter.drawRect(face.adjusted(3, 3, -4, -4));
    }

    // Outline inside the item rectangle.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(0, 0, 0), 1));
    painter.setBrush(Qt::NoBrush);
    // The half pixel puts the 1 px pen on pixel centres, so the line stays inside the widget and
    // covers whole pixels on the straight sides.
    painter.drawPath(RoundedOutline(QRectF(item).adjusted(0.5, 0.5, -0.5, -0.5)));
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Text: centred, 1 px right and down while pressed, embossed when disabled.
    painter.setFont(font());
    QRect textRect = face;
    if (pressed) textRect.translate(1, 1);
    if (enabled) {
        painter.setPen(palette().color(QPalette::Active, QPalette::ButtonText));
        painter.drawText(textRect, Qt::AlignCenter | Qt::TextShowMnemonic, text());
    } else {
        // The white copy goes first, one pixel right and down, so that the grey text covers it and
        // only a light edge remains.
        painter.setPen(QColor(255, 255, 255));
        painter.drawText(textRect.translated(1, 1), Qt::AlignCenter | Qt::TextShowMnemonic, text());
        painter.setPen(QColor(128, 128, 128));
        painter.drawText(textRect, Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
    painter.restore();
}

}  // namespace pelmo::gui
