// Draws the desktop icon from the tool's own artwork: the product picture,
// centred on a transparent square. usage: pelmo-render-icon SIZE OUT.png
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "gui/ui/artwork.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pelmo-render-icon SIZE OUT.png\n");
        return 2;
    }
    const int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "pelmo-render-icon: SIZE is 16 to 1024\n");
        return 2;
    }
    QApplication app(argc, argv);
    // The handset picture is taller than wide: it keeps its proportions.
    const QPixmap picture =
        pelmo::gui::DrawBitmap(pelmo::gui::kBitmapOstrelQ7, QSize(size * 5 / 8, size));
    if (picture.isNull()) return 1;
    QPixmap icon(size, size);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.drawPixmap((size - picture.width()) / 2, (size - picture.height()) / 2, picture);
    painter.end();
    return icon.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
