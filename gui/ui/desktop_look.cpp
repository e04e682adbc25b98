#include "gui/ui/desktop_look.h"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>

namespace pelmo::gui {

namespace {

// Fusion, with buttons that say what they do in words alone: no glyph
// beside a message box's "OK".
class DesktopStyle : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

}  // namespace

void ApplyDesktopLook() {
    // Setting a style puts the style's own palette in place; the desktop's
    // colours (a dark theme among them) are kept instead. The font is the
    // desktop's already.
    const QPalette desktop = QApplication::palette();
    QApplication::setStyle(new DesktopStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    QApplication::setPalette(desktop);
}

}  // namespace pelmo::gui
