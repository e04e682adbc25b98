// The library's debug log file (flashlib.log), written through the same
// rotating spdlog file as the log and device library's. Lines carry a time
// stamp and the id of the calling thread. Callers never pass secrets: key
// ids, nonces and signatures are logged by their length only.
#pragma once

#include <atomic>
#include <string>

#include "platform/logfile/rotating_log.h"

namespace pelmo::flashlib {

class DebugLog {
  public:
    explicit DebugLog(std::string path) : m_path(std::move(path)) {}
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Opens the file for appending (the operation lines). 4038 when it
    // cannot be opened; 0 and nothing written when no path is configured.
    int On();
    // Also logs every exchange with the handset (needs On first).
    void Detail(bool on) { m_detail.store(on, std::memory_order_relaxed); }
    void Off();

    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    bool detailed() const { return enabled() && m_detail.load(std::memory_order_relaxed); }

    // printf-style; no-op while off.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    const std::string m_path;
    RotatingLog m_file;
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_detail{false};
};

}  // namespace pelmo::flashlib
