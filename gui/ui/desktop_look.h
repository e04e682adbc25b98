// The tool's look: the Fusion style in the desktop's own palette and font.
#pragma once

namespace pelmo::gui {

// Once, after the QApplication exists and before any window is made.
void ApplyDesktopLook();

}  // namespace pelmo::gui
