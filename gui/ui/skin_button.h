// CSkinButton: a push button with a rounded gradient face, an amber frame
// while the mouse rests on it (enabled buttons only) and a blue frame while
// it has the focus.
#pragma once

#include <QColor>
#include <QPushButton>

namespace pelmo::gui {

// Colour of row `y` (from the top) of a face `faceHeight` rows high.
QColor SkinFaceColor(int y, int faceHeight, bool hover, bool emphasised);

class CSkinButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CSkinButton(const QString& text, QWidget* parent = nullptr);

    bool IsHover() const { return m_bHover; }
    // Emphasised: focused, pressed or the default button.
    bool IsEmphasised() const;

    // Draws the button as it would look in the given state (for the page's
    // paint and for pictures of the states).
    void DrawFace(QPainter& painter, bool hover, bool focused, bool emphasised, bool pressed,
                  bool enabled) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    bool m_bHover = false;
    bool m_bTracking = false;
};

}  // namespace pelmo::gui
