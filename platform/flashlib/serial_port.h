// A serial device opened for the link: read/write, not the controlling
// terminal, raw (every byte passed unchanged), and locked exclusively with
// flock so that no other program (or lane) talks to the handset meanwhile.
#pragma once

#include <string>

namespace pelmo::flashlib {

class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // 0, or 1013 when the device is missing, cannot be opened, is locked by
    // someone else, or is not a terminal that takes raw mode. Blocks only on
    // the open itself.
    int Open(const std::string& devicePath);
    void Close();

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    bool isOpen() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace pelmo::flashlib
