// The main window's status-bar panes that show the slot the user picked
// last. UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pelmo {

// The slot whose port and baud rate the status bar shows; 0 at start, set by
// the page whenever the user picks a row.
extern std::atomic<int32_t> g_nStatusBarSlot;

// " COM%d " with the port of g_nStatusBarSlot (0 while it has none).
std::string StatusBarPortText();
// " %d bps " with the baud rate of g_nStatusBarSlot's nBaudIndex.
std::string StatusBarBaudText();
// " 3.04 MB/s " with the total download speed of every lane at `nowMs`
// while at least one lane downloads; empty otherwise.
std::string StatusBarSpeedText(int64_t nowMs);

}  // namespace pelmo
