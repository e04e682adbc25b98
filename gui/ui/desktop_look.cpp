#include "gui/ui/desktop_look.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace pelmo::gui {

void ApplyDesktopLook() {
    // Setting a style puts the style's own palette in place; the desktop's
    // colours (a dark theme among them) are kept instead. The font is the
    // desktop's already.
    const QPalette desktop = QApplication::palette();
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setPalette(desktop);
}

}  // namespace pelmo::gui
