// Ctrl-C (SIGINT) and SIGTERM while "pelmo-cli upgrade" serves handsets.
// The first stops every lane as the Stop button does; lanes that are
// writing a handset run on to their end, and the technician is told which.
// A second within five seconds quits at once and names the handsets left
// half-written.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>


namespace pelmo::cli {

// A second interrupt within this time of the first quits at once.
constexpr int64_t kQuitWindowMs = 5000;

// What one interrupt asks for. Pure decision: no signal, no thread.
class InterruptSteps {
  public:
    enum class Action { kStopLanes, kQuitNow };
    struct Step {
        Action action;
        std::string message;  // one line for standard error, with its newline
    };
    // `writingPorts`: COM numbers of the lanes writing a handset right now.
    Step OnInterrupt(int64_t nowMs, const std::vector<int>& writingPorts);

  private:
    bool m_bStopped = false;
    int64_t m_tLastMs = 0;
};

// "COM5", "COM5 and COM7", "COM5, COM7 and COM9".
std::string PortList(const std::vector<int>& ports);

// Catches SIGINT and SIGTERM while it lives and lets the serving loop sleep
// until the next tick or the next signal. One per process at a time; the
// loop's thread only.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // Sleeps `ms` or until a signal came.
    void Wait(int ms);
    // Signals that came since the last call.
    int TakeSignals();

  private:
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

}  // namespace pelmo::cli
