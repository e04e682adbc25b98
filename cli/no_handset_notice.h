// The notice that no handset has turned up: after 30 s in which lanes wait
// for a newly plugged handset and no new port has appeared, pelmo-cli says
// once what to check. The lanes keep waiting; nothing else changes.
#pragma once

#include <cstdint>
#include <string>

namespace pelmo {
class Clock;
}

namespace pelmo::cli {

// How long lanes wait without a new port before the notice.
constexpr int64_t kNoHandsetNoticeMs = 30000;

// "no handset port has appeared in 30 s: check ...; 'pelmo-cli doctor'
// lists the ports it sees".
std::string NoHandsetText();

class NoHandsetNotice {
  public:
    explicit NoHandsetNotice(Clock& clock) : m_clock(clock) {}

    // Every tick of the run: whether a lane waits for a newly plugged
    // handset now, and how many ports the rows have found so far (a new
    // port raises it). The text to print, the first time the wait has lasted
    // kNoHandsetNoticeMs without a new port; empty otherwise.
    std::string Tick(bool waitingForNewPort, int portsFound);
    // The board's status line while such a wait lasts past the limit
    // (until a port appears or no lane waits); empty otherwise.
    std::string StatusLine() const;

  private:
    Clock& m_clock;
    int64_t m_nSinceMs = -1;  // the wait without a new port began; -1: none
    int m_nPorts = -1;
    bool m_bShowing = false;
    bool m_bSaid = false;
};

}  // namespace pelmo::cli
