/*
 * Holds one serial device by its descriptor. An open locks the device and sets raw mode on a local
 * descriptor, which the object adopts only after each step succeeded, so a failed open leaves it
 * closed with an empty path. A move leaves -1 behind, so two objects never close the same
 * descriptor.
 */
#include "platform/flashlib/serial_port.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {

SerialPort::SerialPort(SerialPort&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        // The device held so far goes first; overwriting its descriptor would leak it together
        // with its lock.
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

int SerialPort::Open(const std::string& devicePath) {
    Close();
    if (devicePath.empty()) return status::kPortBusy;
    // Non-blocking open: a device without carrier must not hold us up.
    int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return status::kPortBusy;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return status::kPortBusy;
    }
    struct termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return status::kPortBusy;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, even nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        ::close(fd);
        return status::kPortBusy;
    }
    m_fd = fd;
    m_path = devicePath;
    return status::kOk;
}

void SerialPort::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);  // also releases the flock
        m_fd = -1;
    }
    m_path.clear();
}

}  // namespace pelmo::flashlib
