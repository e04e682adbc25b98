#include "platform/os/linux_os_services.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/eboot/device_registry.h"
#include "platform/eboot/sysfs_attribute.h"

extern char** environ;

namespace pelmo {

namespace {

// The loopback bit of an interface's flags: 0x9 has it set, 0x1003 does not.
constexpr unsigned kIffLoopback = 0x8;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "aa:bb:cc:dd:ee:ff", nothing else.
bool ParseMac(const std::string& text, uint8_t mac[6]) {
    // Six pairs of digits and five colons make 17 characters, so the fixed indexes below stay
    // inside the text.
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) {
        int hi = HexDigit(text[i * 3]);
        int lo = HexDigit(text[i * 3 + 1]);
        // The last pair has no colon after it, hence the test on i. A failure here may leave the
        // first bytes of mac already written.
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

LinuxOsServices::LinuxOsServices(OsConfig config) : m_config(std::move(config)) {}

std::string LinuxOsServices::GetExecutablePath() {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
        // may hold a cut path. A path of 255 bytes is accepted at once, one of 256 is read again
        // with 512; after 65536 the method gives up.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= 65536) return {};
        buf.resize(buf.size() * 2);
    }
}

bool LinuxOsServices::CreateFolder(const std::string& path) {
    if (path.empty()) return false;
    if (mkdir(path.c_str(), 0755) == 0) return true;
    // An existing folder counts as success, an existing file does not. errno is read before
    // IsFolder, whose stat could change it. Parent folders are not created.
    return errno == EEXIST && IsFolder(path);
}

// The current folder belongs to the whole process, so this changes how relative paths resolve in
// every thread.
bool LinuxOsServices::SetCurrentFolder(const std::string& path) {
    return !path.empty() && chdir(path.c_str()) == 0;
}

bool LinuxOsServices::TestOpenComPort(uint16_t port) {
    std::string path = DevicePathOfComPort(m_config.devices, port);
    if (path.empty()) return false;
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier signal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Detects only programs that also take a flock on the device. The answer holds for this
    // moment, since the port is released again below.
    bool exclusive = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);  // also drops the lock
    return exclusive;
}

bool LinuxOsServices::ReadAdapterAddress(uint8_t mac[6]) {
    std::string netFolder = m_config.devices.sysfsRoot + "/class/net";
    DIR* dir = opendir(netFolder.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (struct dirent* de = readdir(dir)) {
        if (de->d_name[0] != '.') names.emplace_back(de->d_name);
    }
    closedir(dir);
    // readdir has no fixed order; sorting makes the same set of interfaces give the same adapter
    // each time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string base = netFolder + "/" + name;
        std::string flags;
        // An interface whose flags cannot be read is not skipped; its address still decides.
        if (sysfs::ReadAttribute(base + "/flags", &flags) &&
            (std::strtoul(flags.c_str(), nullptr, 16) & kIffLoopback) != 0) {
            continue;
        }
        std::string address;
        // Parsing goes into a local copy because ParseMac can fail halfway; mac is changed only on
        // success.
        uint8_t candidate[6];
        if (!sysfs::ReadAttribute(base + "/address", &address) || !ParseMac(address, candidate))
            continue;
        if (std::all_of(candidate, candidate + 6, [](uint8_t b) { return b == 0; })) continue;
        std::memcpy(mac, candidate, 6);
        return true;
    }
    return false;
}

bool LinuxOsServices::GetFreeDiskSpace(const std::string& path, uint64_t* freeBytes) {
    struct statvfs st {};
    // f_bavail counts the blocks open to ordinary users, without the reserve for root. It is in
    // units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The casts make the product 64
    // bits wide.
    if (path.empty() || freeBytes == nullptr || statvfs(path.c_str(), &st) != 0) return false;
    *freeBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return true;
}

bool LinuxOsServices::GetToolVersion(uint16_t version[4]) {
    version[0] = PELMO_VERSION_MAJOR;
    version[1] = PELMO_VERSION_MINOR;
    version[2] = PELMO_VERSION_PATCH;
    version[3] = PELMO_VERSION_TWEAK;
    return true;
}

bool LinuxOsServices::StartProgram(const std::string& program,
                                   const std::vector<std::string>& args) {
    if (program.empty()) return false;
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into `strings`, which must not change from here until the spawn; adding to it
    // could move the characters.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    // glibc's posix_spawn reports a failed exec as its result.
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    // A child that ends stays a zombie until someone waits for it. The detached thread does that,
    // so the caller returns at once and the exit status is dropped.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool LinuxOsServices::GetTempFolder(std::string* folder) {
    const char* tmp = std::getenv("TMPDIR");
    std::string out = (tmp != nullptr && *tmp != '\0' && IsFolder(tmp)) ? tmp : "/tmp";
    if (out.back() != '/') out += '/';
    *folder = out;
    return true;
}

std::vector<std::string> LinuxOsServices::ListFolder(const std::string& folder,
                                                     const std::string& suffix) {
    std::vector<std::string> out;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (struct dirent* de = readdir(dir)) {
        std::string name = de->d_name;
        // The size test comes before the subtraction, which would wrap for a name shorter than the
        // suffix. An empty suffix matches every name.
        if (name == "." || name == ".." || name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        bool regular = de->d_type == DT_REG;
        // Some file systems do not report the type in the directory entry, so stat has to settle
        // it.
        if (de->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) out.push_back(std::move(name));
    }
    closedir(dir);
    return out;
}

bool LinuxOsServices::TryLockRegistryFile(const std::string& name, bool exclusive, int* token) {
    *token = -1;
    const std::string folder = m_config.devices.registryFolder.empty()
                                   ? registry::DefaultRegistryFolder()
                                   : m_config.devices.registryFolder;
    std::string problem;
    if (!registry::PrepareRegistryFolder(folder, &problem)) return true;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    int rc;
    do {
        rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return !busy;
    }
    *token = fd;
    return true;
}

bool LinuxOsServices::TryLockHsSearch(bool exclusive, int* token) {
    return TryLockRegistryFile(".hs-search.lock", exclusive, token);
}

bool LinuxOsServices::TryClaimHandset(uint16_t port, int* token) {
    return TryLockRegistryFile(".claim-COM" + std::to_string(port) + ".lock", true, token);
}

void LinuxOsServices::ReleaseHandsetClaim(int token) {
    if (token >= 0) close(token);  // drops the lock
}

void LinuxOsServices::UnlockHsSearch(int token) {
    // The token is the descriptor itself, so it may be given back only once; -1 is ignored.
    if (token >= 0) close(token);  // drops the lock
}

}  // namespace pelmo
