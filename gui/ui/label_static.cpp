#include "gui/ui/label_static.h"

#include <QFontMetrics>
#include <QPainter>
#include <cstring>

namespace pelmo::gui {

namespace {

// Between the frame and the text.
constexpr int kMargin = 4;

// Arial with a height of 16: the character cell (ascent + descent) is 16
// pixels, as a font request by height gives it. Where Arial is not
// installed, a face of its widths stands in.
QFont LabelFont(const QFont& base) {
    QFont::insertSubstitutions(QStringLiteral("Arial"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                QStringLiteral("DejaVu Sans Condensed")});
    QFont font = base;
    font.setFamily(QStringLiteral("Arial"));
    int pixels = CLabelStatic::kFontHeight;
    for (; pixels > 6; --pixels) {
        font.setPixelSize(pixels);
        if (QFontMetrics(font).height() <= CLabelStatic::kFontHeight) break;
    }
    return font;
}

}  // namespace

CLabelStatic::CLabelStatic(const QString& text, QWidget* parent) : QWidget(parent) {
    setFont(LabelFont(font()));
    setAttribute(Qt::WA_TranslucentBackground);
    SetText(text);
}

void CLabelStatic::SetText(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    qsizetype length = std::min<qsizetype>(utf8.size(), kBufferSize - 1);
    // Never cut inside a multi-byte character.
    while (length > 0 && length < utf8.size() && (utf8[length] & 0xC0) == 0x80) --length;
    std::memcpy(m_buffer.data(), utf8.constData(), static_cast<size_t>(length));
    m_buffer[static_cast<size_t>(length)] = '\0';
    repaint();
}

QString CLabelStatic::Text() const {
    return QString::fromUtf8(m_buffer.data());
}

void CLabelStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A caption that guides to nothing (the tool ends) is drawn disabled.
    painter.setPen(isEnabled() ? m_colour
                               : palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(rect().adjusted(kMargin, kMargin / 2, -kMargin, 0),
                     Qt::AlignLeft | Qt::AlignTop, Text());
}

}  // namespace pelmo::gui
