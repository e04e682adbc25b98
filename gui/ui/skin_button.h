// CSkinButton: the tool's push button. It is drawn by the style, in the
// desktop's look, and takes the keyboard focus when clicked; the parent
// still receives the click.
#pragma once

#include <QPushButton>
#include <QRect>

namespace pelmo::gui {

class CSkinButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CSkinButton(const QString& text, QWidget* parent = nullptr);

    // Places the button in the rectangle its dialog's template gives it:
    // that width (or the text's, when wider) and the style's height,
    // centred on the rectangle, so that every button of the tool is as
    // tall as the desktop's whatever height its template gave.
    void SetTemplateRect(const QRect& rect);
};

}  // namespace pelmo::gui
