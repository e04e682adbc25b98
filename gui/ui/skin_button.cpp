#include "gui/ui/skin_button.h"

#include <algorithm>

namespace pelmo::gui {

CSkinButton::CSkinButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFocusPolicy(Qt::StrongFocus);
}

void CSkinButton::SetTemplateRect(const QRect& rect) {
    const QSize hint = sizeHint();
    const int width = std::max(rect.width(), hint.width());
    const int height = hint.height();
    QRect placed(0, 0, width, height);
    placed.moveCenter(rect.center());
    setGeometry(placed);
}

}  // namespace pelmo::gui
