// A history query for a window: the query runs on its own thread
// (StartHistoryQuery) and its answer comes back to the window on the UI
// thread, through the application object, which outlives every window; a
// window closed meanwhile gets nothing.
#pragma once

#include <QApplication>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/history/history_report.h"
#include "core/platform_api/upgrade_history.h"

namespace pelmo {

// Window::*answer(query, status, attempts, cause) is called with `query`
// as given, for the window to tell its newest query from older ones.
template <class Window>
void StartWindowHistoryQuery(const HistoryFilter& filter, std::shared_ptr<QPointer<Window>> window,
                             uint64_t query,
                             void (Window::*answer)(uint64_t, int, std::vector<AttemptRecord>,
                                                    const std::string&)) {
    StartHistoryQuery(filter,
                      [window = std::move(window), query, answer](
                          int status, std::vector<AttemptRecord> attempts, std::string cause) {
                          QMetaObject::invokeMethod(
                              qApp,
                              [window, query, answer, status, attempts = std::move(attempts),
                               cause = std::move(cause)]() mutable {
                                  if (Window* w = window->data())
                                      (w->*answer)(query, status, std::move(attempts), cause);
                              },
                              Qt::QueuedConnection);
                      });
}

}  // namespace pelmo
