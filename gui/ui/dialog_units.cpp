#include "gui/ui/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>

namespace pelmo::gui {

QRect DialogUnits::Rect(int left, int top, int width, int height) const {
    return QRect(X(left), Y(top), X(width), Y(height));
}

QFont DialogFont() {
    QFont font = QApplication::font();
    font.setPointSize(8);
    return font;
}

DialogUnits DialogUnitsOf(const QFont& font) {
    static const QString kLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QFontMetrics metrics(font);
    DialogUnits units;
    // Dividing by 26, then adding 1 and halving, rounds the 52-letter average: an advance of 338
    // gives 13, then 7 for an average of 6.5.
    units.baseX = (metrics.horizontalAdvance(kLetters) / 26 + 1) / 2;
    units.baseY = metrics.height();
    if (units.baseX < 1) units.baseX = 1;
    if (units.baseY < 1) units.baseY = 1;
    return units;
}

namespace {
constexpr const char* kEscapeClosesProperty = "pelmoEscapeCloses";
}  // namespace

void LetEscapeClose(QWidget* dialog) {
    dialog->setProperty(kEscapeClosesProperty, true);
}

bool EscapeCloses(const QWidget* window) {
    return window->property(kEscapeClosesProperty).toBool();
}

DialogUnits DefaultDialogUnits() {
    return DialogUnitsOf(DialogFont());
}

}  // namespace pelmo::gui
