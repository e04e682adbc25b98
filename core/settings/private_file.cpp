#include "core/settings/private_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pelmo {

namespace {

constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;
constexpr mode_t kSharedMode = kPrivateMode | S_IRGRP | S_IWGRP;
constexpr mode_t kSharedFolderMode = S_ISGID | S_IRWXU | S_IRWXG;
constexpr const char* kBenchGroupName = "pelmo";

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The mode a file of the tool gets in `folder`, and that folder's group.
mode_t ModeIn(const std::string& folder, gid_t* group) {
    struct stat st {};
    *group = static_cast<gid_t>(-1);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISGID) == 0)
        return kPrivateMode;
    *group = st.st_gid;
    return kSharedMode;
}

// Sets the mode to exactly the folder's (open(2) only ever clears bits of
// it, and a file from an older run may be readable by others) and, in a
// shared folder, the group to the folder's. A file of another technician
// cannot be changed and is taken as it is.
bool FitToFolder(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    gid_t group = static_cast<gid_t>(-1);
    const mode_t mode = ModeIn(FolderOf(path), &group);
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return true;
    // Best effort: the owner may not be a member of the folder's group.
    if (group != static_cast<gid_t>(-1) && st.st_gid != group) (void)::fchown(fd, -1, group);
    if ((st.st_mode & 07777) == mode) return true;
    return ::fchmod(fd, mode) == 0;
}

}  // namespace

const char* const kSecretAccessFix =
    "make it readable by its owner only (chmod 600), or on a shared bench by its owner and the "
    "pelmo group (chown root:pelmo, chmod 640)";

gid_t BenchGroup() {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(kBenchGroupName, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return static_cast<gid_t>(-1);
    return found->gr_gid;
}

std::string SecretAccessProblem(mode_t mode, gid_t group, gid_t benchGroup) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    const std::string text = std::string(" (mode ") + octal + ")";
    if ((mode & S_IRWXO) != 0) return "others have access" + text;
    if ((mode & (S_IWGRP | S_IXGRP)) != 0) return "its group may change it" + text;
    if ((mode & S_IRGRP) != 0 && (benchGroup == static_cast<gid_t>(-1) || group != benchGroup))
        return std::string("its group, not the ") + kBenchGroupName + " group, may read it" + text;
    return std::string();
}

bool MakePrivateFolders(const std::string& folder, std::string* failed) {
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i != folder.size() && folder[i] != '/') continue;
        const std::string prefix = folder.substr(0, i);
        if (::mkdir(prefix.c_str(), S_IRWXU) == 0) {
            // Exactly 0700 whatever the umask, so the tool can write in it;
            // inside a shared folder the new one is shared too (the group
            // comes from its parent, the mode does not).
            gid_t group;
            const bool shared = ModeIn(FolderOf(prefix), &group) == kSharedMode;
            if (::chmod(prefix.c_str(), shared ? kSharedFolderMode : S_IRWXU) != 0) {
                if (failed != nullptr) *failed = prefix;
                return false;
            }
            continue;
        }
        if (errno == EEXIST) continue;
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
    if (!FitToFolder(fd, path)) {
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

namespace {

// A new file beside `path` under a name no one else has taken (O_EXCL: never
// a file or a link that was there before), created with `mode`; fitted to
// its folder's mode and group when `fit`.
int CreateTemporary(const std::string& path, mode_t mode, bool fit, std::string* temp) {
    // open(2) with O_EXCL rather than mkostemp(3), which the thread checker
    // does not see create a descriptor.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (fit && !FitToFolder(fd, *temp)) {
            int saved = errno;
            ::close(fd);
            ::unlink(temp->c_str());
            errno = saved;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int CreatePrivateTemporary(const std::string& path, std::string* temp) {
    return CreateTemporary(path, kPrivateMode, true, temp);
}

int CreateReadableTemporary(const std::string& path, std::string* temp) {
    return CreateTemporary(path, 0666, false, temp);
}

bool WritePrivateFileAtomic(const std::string& path, const std::string& data) {
    std::string temp;
    int fd = CreatePrivateTemporary(path, &temp);
    if (fd < 0) return false;
    bool ok = WriteAllToFd(fd, data.data(), data.size()) && ::fsync(fd) == 0;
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
