#include "cli/no_handset_notice.h"

#include "core/platform_api/clock.h"

namespace pelmo::cli {

std::string NoHandsetText() {
    return "no handset port has appeared in " + std::to_string(kNoHandsetNoticeMs / 1000) +
           " s: check that the handset is switched off and plugged in with a data USB cable "
           "(some models need the power key held), and that this user may open the handset "
           "ports (the udev rule and the pelmo group); 'pelmo-cli doctor' lists the ports it "
           "sees. Still waiting.";
}

std::string NoHandsetNotice::Tick(bool waitingForNewPort, int portsFound) {
    const int64_t now = m_clock.NowMs();
    if (portsFound != m_nPorts) {
        m_nPorts = portsFound;
        m_nSinceMs = -1;
    }
    if (!waitingForNewPort) m_nSinceMs = -1;
    if (m_nSinceMs < 0) {
        m_bShowing = false;
        if (waitingForNewPort) m_nSinceMs = now;
        return std::string();
    }
    if (m_bShowing || now - m_nSinceMs < kNoHandsetNoticeMs) return std::string();
    m_bShowing = true;
    if (m_bSaid) return std::string();
    m_bSaid = true;
    return NoHandsetText();
}

std::string NoHandsetNotice::StatusLine() const {
    if (!m_bShowing) return std::string();
    std::string line = NoHandsetText();
    line[0] = static_cast<char>(line[0] - 'a' + 'A');
    return line;
}

}  // namespace pelmo::cli
