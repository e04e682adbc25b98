// A debug log file written through spdlog and rotated by size: at
// kMaxLogBytes the file becomes NAME.1.log (NAME.1 becomes NAME.2, ...) and
// a new one starts; kRotatedLogFiles old files are kept. Each line carries
// the time to the millisecond and the writing thread's id. Any thread; a
// line that cannot be written is lost, never the caller's.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace spdlog {
class logger;
}

namespace pelmo {

constexpr size_t kMaxLogBytes = 5 * 1024 * 1024;
constexpr size_t kRotatedLogFiles = 4;  // with the current one, five files

class RotatingLog {
  public:
    RotatingLog() = default;
    ~RotatingLog();
    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

    // Opens `path` for appending (its folder must exist). False when it
    // cannot be opened; an open log stays open.
    bool Open(const std::string& path, size_t maxBytes = kMaxLogBytes,
              size_t rotatedFiles = kRotatedLogFiles);
    void Close();
    bool IsOpen() const;
    // Appends one line and flushes it, so that a crash keeps every line.
    void Line(const std::string& text);

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace pelmo
