#include "platform/eboot/device_registry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/settings/private_file.h"

namespace pelmo::registry {

namespace {

constexpr const char* kEntrySuffix = ".dev";
// The leading dot keeps this file, like the temporary ones, out of ListDevices.
constexpr const char* kLockName = ".lock";
// Entries are a few lines; anything bigger is not ours.
constexpr size_t kMaxEntryBytes = 4096;

bool EndsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// An empty folder gives the bare name, and a trailing slash is not doubled.
std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Parses a whole decimal number; false on anything else or overflow.
bool ParseWhole(const std::string& text, long long maxValue, long long* out) {
    if (text.empty()) return false;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "5x"; from_chars itself takes neither leading
    // blanks nor a plus sign. "-1" does parse and is refused by the range test below.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (value < 0 || value > maxValue) return false;
    *out = value;
    return true;
}

bool OwnerAlive(pid_t pid) {
    // To kill(), zero and negative numbers mean process groups rather than one process, so they
    // must not get that far.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing; it only asks whether the process exists and may be signalled.
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;  // EPERM: alive, owned by another user
}

// Reads at most kMaxEntryBytes of a regular file, refusing links and
// anything larger.
bool ReadSmallFile(const std::string& path, std::string* out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type, owner and
    // size are then tested on the open descriptor, so they describe the very file that is read,
    // even if the name is replaced meanwhile.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Only this user's own entries count: another user must not be able to
    // plant a device for the tool to connect to.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_size > static_cast<off_t>(kMaxEntryBytes)) {
        close(fd);
        return false;
    }
    // The extra byte tells a full file from an oversized one: 4096 bytes end with total at 4096
    // and pass, while a 4097th byte is seen and refused. It also leaves room for at least one byte
    // in each read, so a result of 0 means end of file.
    char buf[kMaxEntryBytes + 1];
    size_t total = 0;
    while (total <= kMaxEntryBytes) {
        ssize_t got = read(fd, buf + total, sizeof(buf) - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    close(fd);
    if (total > kMaxEntryBytes) return false;  // grew while we read
    out->assign(buf, total);
    return true;
}

bool HasControlChars(const std::string& s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Parses an entry file's text. False when a required field is missing or
// malformed.
bool ParseEntry(const std::string& text, DeviceEntry* entry, std::string* why = nullptr) {
    bool havePid = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (HasControlChars(value)) return false;
        if (key == "hardware_id") {
            entry->hardwareId = value;
        } else if (key == "friendly_name") {
            entry->friendlyName = value;
        } else if (key == "device_path") {
            entry->devicePath = value;
        } else if (key == "location") {
            entry->location = value;
        } else if (key == "serial") {
            entry->serial = value;
        } else if (key == "owner_pid") {
            long long pid = 0;
            if (!ParseWhole(value, INT_MAX, &pid) || pid == 0) return false;
            entry->ownerPid = static_cast<pid_t>(pid);
            havePid = true;
        }
    }
    if (!havePid || entry->hardwareId.empty() || entry->devicePath.empty()) return false;
    if (entry->devicePath.front() != '/') return false;
    entry->comNumber = ComNumberOfName(entry->friendlyName);
    // A name that gives a port number must give a usable one: never port 0.
    const size_t com = entry->friendlyName.find("(COM");
    if (com != std::string::npos && entry->comNumber == 0) {
        if (why != nullptr) {
            const size_t close = entry->friendlyName.find(')', com);
            *why = "its port number " +
                   entry->friendlyName.substr(
                       com + 1, close == std::string::npos ? std::string::npos : close - com - 1) +
                   " is not one from COM1 to COM65535";
        }
        return false;
    }
    return true;
}

// Does no checking or escaping: a newline inside a value would start a new key=value line, which
// is why RegisterDevice refuses control characters first. The COM number travels only within the
// friendly name.
std::string Serialize(const DeviceEntry& entry) {
    std::string text = "hardware_id=" + entry.hardwareId + "\nfriendly_name=" + entry.friendlyName +
                       "\ndevice_path=" + entry.devicePath +
                       "\nowner_pid=" + std::to_string(entry.ownerPid) + "\n";
    if (!entry.location.empty()) text += "location=" + entry.location + "\n";
    if (!entry.serial.empty()) text += "serial=" + entry.serial + "\n";
    return text;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from where it stopped.
    while (done < data.size()) {
        ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool EnsureFolder(const std::string& folder) {
    std::string problem;
    return PrepareRegistryFolder(folder, &problem);
}

// Serialises writers of one registry folder (threads and processes alike:
// each open of the lock file is its own flock owner).
class FolderLock {
  public:
    // Blocks until the other holders are done. The lock can fail to be taken, so callers must ask
    // Held() before relying on it. The lock file is left in place afterwards: if it were removed,
    // a waiter could lock the old file while a newcomer locked a new one.
    explicit FolderLock(const std::string& folder) {
        m_fd =
            open(Join(folder, kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) return;
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) close(m_fd);  // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool Held() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// A numbered device gets a fixed name, such as COM5.dev, so writing it replaces a stale file of
// the same number. Without a number, the owner's pid and a counter that goes up with each call
// keep names apart, as in dev-4242-0.dev. ownerPid must therefore be set before this is called.
std::string EntryFileName(const DeviceEntry& entry) {
    if (entry.comNumber != 0) return "COM" + std::to_string(entry.comNumber) + kEntrySuffix;
    static std::atomic<unsigned> counter{0};
    return "dev-" + std::to_string(entry.ownerPid) + "-" + std::to_string(counter.fetch_add(1)) +
           kEntrySuffix;
}

}  // namespace

// "USB VCOM (COM5)" gives 5: the digits start four characters after the "(COM" and run to the next
// ')'. Only the first "(COM" is tried, so "(COMx) (COM5)" gives 0, as do "(COM)" and "(COM70000)".
uint16_t ComNumberOfName(const std::string& friendlyName) {
    size_t at = friendlyName.find("(COM");
    if (at == std::string::npos) return 0;
    size_t digits = at + 4;
    size_t close = friendlyName.find(')', digits);
    if (close == std::string::npos) return 0;
    long long value = 0;
    if (!ParseWhole(friendlyName.substr(digits, close - digits), 65535, &value)) return 0;
    return static_cast<uint16_t>(value);
}

bool ParseDeviceEntry(const std::string& text, DeviceEntry* entry) {
    return ParseEntry(text, entry);
}

std::string SerializeDeviceEntry(const DeviceEntry& entry) {
    return Serialize(entry);
}

std::string DefaultRegistryFolder() {
    const char* own = std::getenv("PELMO_DEVICE_REGISTRY");
    // A variable that is set but empty counts as unset, here and for the two below.
    if (own != nullptr && *own != '\0') return own;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') return Join(runtime, "pelmo-devices");
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return Join(home, ".cache/pelmo/devices");
    return std::string();
}

bool CheckRegistryFolder(const std::string& folder, std::string* problem) {
    const std::string fix =
        " Remove it, or name a folder of your own (mode 0700) as "
        "DeviceRegistry in pelmo-install.ini.";
    if (folder.empty()) {
        *problem =
            "No device registry folder: set XDG_RUNTIME_DIR or HOME, or name a folder "
            "of your own (mode 0700) as DeviceRegistry in pelmo-install.ini.";
        return false;
    }
    struct stat st {};
    // stat() follows links, so the owner and mode tested below are those of the folder a link
    // leads to.
    if (stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *problem = "The device registry folder " + folder + " cannot be read (" +
                   std::strerror(errno) + ")." + fix;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *problem = "The device registry " + folder + " is not a folder." + fix;
        return false;
    }
    if (st.st_uid != geteuid()) {
        *problem = "The device registry folder " + folder +
                   " belongs to another user, who could make the tool connect to a device of "
                   "their choice." +
                   fix;
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = "The device registry folder " + folder +
                   " can be written by other users, who could make the tool connect to a "
                   "device of their choice. Make it private (chmod 700 " +
                   folder + ") or name another as DeviceRegistry in pelmo-install.ini.";
        return false;
    }
    return true;
}

bool PrepareRegistryFolder(const std::string& folder, std::string* problem) {
    if (!CheckRegistryFolder(folder, problem)) return false;
    struct stat st {};
    // CheckRegistryFolder also accepts a folder that does not exist, so existence has to be asked
    // separately.
    if (stat(folder.c_str(), &st) == 0) return true;
    // Missing parents too (~/.cache/pelmo/devices), each private.
    if (!MakePrivateFolders(folder)) {
        *problem = "The device registry folder " + folder + " cannot be created (" +
                   std::strerror(errno) + ").";
        return false;
    }
    // Checked again because what now stands at that path may have been made by another process in
    // the meantime.
    return CheckRegistryFolder(folder, problem);
}

std::vector<DeviceEntry> ListDevices(const std::string& folder,
                                     std::vector<RefusedEntry>* refused) {
    std::vector<DeviceEntry> out;
    std::string problem;
    if (!CheckRegistryFolder(folder, &problem)) return out;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (struct dirent* de = readdir(dir)) {
        std::string name = de->d_name;
        if (name.empty() || name[0] == '.' || !EndsWith(name, kEntrySuffix)) continue;
        std::string path = Join(folder, name);
        std::string text;
        if (!ReadSmallFile(path, &text)) continue;
        DeviceEntry entry;
        std::string why;
        if (!ParseEntry(text, &entry, &why)) {
            if (refused != nullptr && !why.empty()) refused->push_back({path, why});
            continue;
        }
        if (!OwnerAlive(entry.ownerPid)) continue;
        entry.entryFile = path;
        out.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
        if (a.comNumber != b.comNumber) return a.comNumber < b.comNumber;
        return a.entryFile < b.entryFile;
    });
    return out;
}

// Walks the sorted list and moves past each number in use until a gap shows: with first at 3 and
// entries 0, 3, 4 and 6, the candidate goes 3, 4, 5 and stops at 6, giving 5. Nothing is reserved,
// so another process can register the number before the caller does.
uint16_t AllocateComNumber(const std::string& folder, uint16_t first) {
    std::vector<DeviceEntry> present = ListDevices(folder);
    // Wider than the result, so that with 65535 in use the candidate becomes 65536 and is reported
    // as 0 instead of wrapping round.
    uint32_t candidate = first == 0 ? 1 : first;
    for (const DeviceEntry& e : present) {  // sorted by COM number
        if (e.comNumber < candidate) continue;
        if (e.comNumber > candidate) break;
        ++candidate;
    }
    return candidate > 65535 ? 0 : static_cast<uint16_t>(candidate);
}

bool RegisterDevice(const std::string& folder, DeviceEntry& entry) {
    if (entry.hardwareId.empty() || entry.devicePath.empty() || HasControlChars(entry.hardwareId) ||
        HasControlChars(entry.friendlyName) || HasControlChars(entry.devicePath) ||
        HasControlChars(entry.location) || HasControlChars(entry.serial)) {
        return false;
    }
    // Must come before the lock, since the lock file lives inside this folder.
    if (!EnsureFolder(folder)) return false;
    // The pid goes into both the file's text, where 0 would be refused on reading, and the name of
    // an unnumbered entry. This and the COM number stay changed in the caller's entry even if a
    // later step fails.
    if (entry.ownerPid == 0) entry.ownerPid = getpid();
    entry.comNumber = ComNumberOfName(entry.friendlyName);

    FolderLock lock(folder);
    if (!lock.Held()) return false;
    std::string target = Join(folder, EntryFileName(entry));
    if (entry.comNumber != 0) {
        // One present device per COM number; a stale file of that number is
        // replaced.
        for (const DeviceEntry& e : ListDevices(folder)) {
            // The entry's own earlier file is no clash, so an owner can register again under the
            // same number to update its fields.
            if (e.comNumber == entry.comNumber && e.entryFile != entry.entryFile) return false;
        }
    }

    // Made in the registry folder itself, because rename() replaces atomically only within one
    // file system. mkostemp() writes the chosen name into its argument, hence the writable copy.
    std::string temp = Join(folder, ".tmp-XXXXXX");
    std::vector<char> templ(temp.begin(), temp.end());
    templ.push_back('\0');
    int fd = mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return false;
    temp = templ.data();
    // mkostemp() creates the file with mode 0600; the mode, contents and fsync are settled before
    // the rename, so the entry appears under its final name complete.
    bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, Serialize(entry)) && fsync(fd) == 0;
    // close() stands first so that it runs even when an earlier step failed; its own failure also
    // counts.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    // A changed name can mean a new file, say COM5.dev becoming COM7.dev. The old one goes only
    // after the new one is in place, so the device does not vanish in between.
    if (!entry.entryFile.empty() && entry.entryFile != target) unlink(entry.entryFile.c_str());
    entry.entryFile = target;
    return true;
}

bool UnregisterDevice(const DeviceEntry& entry) {
    if (entry.entryFile.empty()) return false;
    // A file that is already gone counts as success, so a repeated call does no harm.
    return unlink(entry.entryFile.c_str()) == 0 || errno == ENOENT;
}

std::string DevicePathOfCom(const std::string& folder, uint16_t port) {
    // Port 0 would otherwise match the first entry that has no COM number.
    if (port == 0) return {};
    for (const DeviceEntry& e : ListDevices(folder)) {
        if (e.comNumber == port) return e.devicePath;
    }
    return {};
}

}  // namespace pelmo::registry
