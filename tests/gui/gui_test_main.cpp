// GUI tests run inside one QApplication on the offscreen platform.
#include <gtest/gtest.h>
#include <QApplication>

#include "gui/ui/desktop_look.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // As the tool looks, so that the pictures show it.
    pelmo::gui::ApplyDesktopLook();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
