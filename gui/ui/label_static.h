// CLabelStatic: a label that paints its own text in a fixed font and a
// colour the owner sets; line feeds start new lines.
#pragma once

#include <QColor>
#include <QWidget>
#include <array>

namespace pelmo::gui {

class CLabelStatic : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kBufferSize = 1025;
    static constexpr int kFontHeight = 16;

    explicit CLabelStatic(const QString& text, QWidget* parent = nullptr);

    // Copies the text into the label's buffer (cut to 1024 bytes) and
    // repaints at once.
    void SetText(const QString& text);
    QString Text() const;
    // Takes effect on the next repaint.
    void SetTextColor(const QColor& colour) { m_colour = colour; }
    QColor TextColor() const { return m_colour; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::array<char, kBufferSize> m_buffer{};
    QColor m_colour{51, 51, 51};
};

}  // namespace pelmo::gui
