/*
 * Reads a regular file whole into memory under a size limit, and replaces a file through a
 * temporary one and a rename. Both functions loop over short transfers, retry calls interrupted by
 * a signal and close the descriptor on each path out.
 */
#include "platform/flashlib/file_io.h"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmo::flashlib {

ReadResult ReadWholeFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kError;
    struct stat st {};
    // The check is made on the open descriptor, so it describes the very file that is read. A
    // directory can be opened read-only, and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::kError;
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return ReadResult::kTooLarge;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return ReadResult::kError;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shrank while we read: take what is there
        done += static_cast<size_t>(n);
    }
    // A file that grew meanwhile is read up to the size seen at open; one
    // more byte tells us so.
    uint8_t extra = 0;
    ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (more > 0) return ReadResult::kError;
    bytes.resize(done);
    // The result is handed over only here; on failure the caller's vector keeps its content.
    out = std::move(bytes);
    return ReadResult::kOk;
}

bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (ok && ::fsync(fd) != 0) ok = false;
    // Close can still report a failed write, so its result counts before the old file is replaced.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace pelmo::flashlib
