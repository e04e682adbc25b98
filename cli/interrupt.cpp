/*
 * Turns SIGINT and SIGTERM into a count and a wake-up for the serving loop, and decides what each
 * interrupt means. The handler only adds to an atomic counter and writes a byte to a pipe; the
 * loop sleeps on that pipe in Wait and collects the count with TakeSignals. The decision is kept
 * apart from the signals and works on the time and the ports passed in.
 */
#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

namespace pelmo::cli {

namespace {

std::atomic<int> g_nSignals{0};
// Both ends are -1 while no guard lives or when the pipe could not be made; the handler and Wait
// test for that.
int g_wakePipe[2] = {-1, -1};

void OnSignal(int) {
    g_nSignals.fetch_add(1);
    if (g_wakePipe[1] >= 0) {
        ssize_t ignored = ::write(g_wakePipe[1], "x", 1);
        (void)ignored;
    }
}

}  // namespace

std::string PortList(const std::vector<int>& ports) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) text += i + 1 == ports.size() ? " and " : ", ";
        text += "COM" + std::to_string(ports[i]);
    }
    return text;
}

InterruptSteps::Step InterruptSteps::OnInterrupt(int64_t nowMs,
                                                 const std::vector<int>& writingPorts) {
    // The window runs from the latest interrupt, not the very first. With interrupts at 1000 and
    // 5999 ms the second quits; at 6000 ms it counts as another stop and opens a new window.
    const bool second = m_bStopped && nowMs - m_tLastMs < kQuitWindowMs;
    m_bStopped = true;
    m_tLastMs = nowMs;
    const std::string ports = PortList(writingPorts);
    const char* verb = writingPorts.size() == 1 ? "is" : "are";
    if (second) {
        std::string text = "pelmo-cli: quitting at once\n";
        if (!writingPorts.empty()) {
            text = "pelmo-cli: quitting at once; " + ports + " " + verb +
                   " half-written and must be upgraded again\n";
        }
        return {Action::kQuitNow, text};
    }
    // The "5 s" in the text below is written out and must be changed together with kQuitWindowMs.
    std::string text = "pelmo-cli: stopping every lane\n";
    if (!writingPorts.empty()) {
        text = "pelmo-cli: stopping every lane; " + ports + " " + verb +
               " being written and will be finished first (Ctrl-C again within 5 s quits at "
               "once)\n";
    }
    return {Action::kStopLanes, text};
}

InterruptGuard::InterruptGuard() {
    g_nSignals = 0;
    // The pipe is made before the handlers are set, so a signal never finds it half ready.
    // Non-blocking ends keep the handler from hanging on a full pipe and let the drain loop in
    // Wait end.
    if (::pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wakePipe[0] = g_wakePipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &m_oldInt);
    ::sigaction(SIGTERM, &sa, &m_oldTerm);
}

InterruptGuard::~InterruptGuard() {
    ::sigaction(SIGINT, &m_oldInt, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    // Closed only after the old handlers are back, so OnSignal cannot write to a closed
    // descriptor.
    for (int& fd : g_wakePipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void InterruptGuard::Wait(int ms) {
    if (g_wakePipe[0] < 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        return;
    }
    pollfd p{g_wakePipe[0], POLLIN, 0};
    // A byte written before the call makes poll return at once, so a signal arriving between two
    // waits is not slept through.
    if (::poll(&p, 1, ms) > 0) {
        char drain[16];
        while (::read(g_wakePipe[0], drain, sizeof drain) > 0) {
        }
    }
}

int InterruptGuard::TakeSignals() {
    // Reads and clears in one step; a signal landing between a separate read and reset would be
    // lost.
    return g_nSignals.exchange(0);
}

}  // namespace pelmo::cli
