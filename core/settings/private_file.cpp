#include "core/settings/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pelmo {

namespace {

constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;

// Sets the mode to exactly 0600: open(2) only ever clears bits of it, and a
// file from an older run may still be readable by others.
bool TightenMode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_mode & 07777) == kPrivateMode) return true;
    return ::fchmod(fd, kPrivateMode) == 0;
}

}  // namespace

bool MakePrivateFolders(const std::string& folder, std::string* failed) {
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i != folder.size() && folder[i] != '/') continue;
        const std::string prefix = folder.substr(0, i);
        if (::mkdir(prefix.c_str(), S_IRWXU) == 0 || errno == EEXIST) continue;
        if (failed != nullptr) *failed = prefix;
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (failed != nullptr) *failed = folder;
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool WriteAllToFd(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int OpenPrivateFile(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kPrivateMode);
    if (fd < 0) return -1;
    if (!TightenMode(fd)) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

FILE* OpenPrivateStream(const std::string& path, const char* mode) {
    int flags = 0;
    if (std::strcmp(mode, "a") == 0 || std::strcmp(mode, "ab") == 0) {
        flags = O_WRONLY | O_APPEND;
    } else if (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0) {
        flags = O_WRONLY | O_TRUNC;
    } else if (std::strcmp(mode, "r+") == 0 || std::strcmp(mode, "r+b") == 0) {
        flags = O_RDWR;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = OpenPrivateFile(path, flags);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, mode);
    if (stream == nullptr) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

bool MakePrivateFile(const std::string& path) {
    int fd = OpenPrivateFile(path, O_WRONLY | O_APPEND);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool WritePrivateFileAtomic(const std::string& path, const std::string& data) {
    // open(2) with O_EXCL rather than mkostemp(3), which the thread checker
    // does not see create a descriptor.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = TightenMode(fd) && WriteAllToFd(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        saved = errno;
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = saved;
    }
    return ok;
}

}  // namespace pelmo
