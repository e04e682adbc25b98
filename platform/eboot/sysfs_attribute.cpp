/*
 * Reads one attribute file with a single successful read call and keeps the text before the first
 * line end.
 */
#include "platform/eboot/sysfs_attribute.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace pelmo::sysfs {

bool ReadAttribute(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[256];
    ssize_t got;
    // Only an interrupted read is repeated. An empty file is no failure: it gives an empty text
    // and true.
    do {
        got = read(fd, buf, sizeof(buf));
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0) return false;
    std::string text(buf, static_cast<size_t>(got));
    size_t eol = text.find_first_of("\r\n");
    if (eol != std::string::npos) text.resize(eol);
    *out = text;
    return true;
}

}  // namespace pelmo::sysfs
