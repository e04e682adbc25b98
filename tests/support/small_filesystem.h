// Filesystems that fail writes, made by a test for itself when the machine
// lets it (root or CAP_SYS_ADMIN): a tiny tmpfs that runs full (ENOSPC),
// and an ext2 on a device-mapper device whose table is switched to "error"
// once the test has set its files up (EIO). Ok() is false with Why() saying
// what was missing when it cannot; the test then skips with that message.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace pelmo::test {

// Runs a fixed command line of the test's own making; true on exit 0.
inline bool RunQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class FullDisk {
  public:
    // A tmpfs of `bytes` (rounded up to pages by the kernel).
    explicit FullDisk(size_t bytes) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelmo-full-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            m_why = std::string("cannot make a folder: ") + std::strerror(errno);
            return;
        }
        m_path = tmpl;
        std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("pelmo-full", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            m_why = std::string("cannot mount a small tmpfs (") + std::strerror(errno) +
                    "); run the test as root to exercise a full disk";
            return;
        }
        m_mounted = true;
    }
    ~FullDisk() {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
        if (!m_path.empty()) ::rmdir(m_path.c_str());
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool Ok() const { return m_mounted; }
    const std::string& Why() const { return m_why; }
    const std::string& Path() const { return m_path; }

    // Writes a filler file until the filesystem has no page left.
    void Fill() {
        FILE* f = std::fopen((m_path + "/filler").c_str(), "wb");
        if (f == nullptr) return;
        char block[4096] = {};
        while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {
        }
        std::fclose(f);
    }

  private:
    std::string m_path;
    std::string m_why;
    bool m_mounted = false;
};

class FailingDisk {
  public:
    FailingDisk() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelmo-eio-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            m_why = std::string("cannot make a folder: ") + std::strerror(errno);
            return;
        }
        m_dir = tmpl;
        m_path = m_dir + "/mnt";
        m_name = "pelmo-eio-" + std::to_string(::getpid());
        if (::access("/dev/mapper/control", R_OK | W_OK) != 0 || !RunQuietly("dmsetup version")) {
            m_why =
                "no usable device-mapper (/dev/mapper/control, dmsetup) to make a disk that "
                "fails writes with EIO";
            return;
        }
        const std::string image = m_dir + "/disk.img";
        if (!RunQuietly("truncate -s 16M " + image) || !RunQuietly("losetup -f " + image)) {
            m_why = "no loop device for the failing disk";
            return;
        }
        FILE* p = ::popen(("losetup -j " + image + " -O NAME -n").c_str(), "r");
        char name[64] = {};
        if (p != nullptr) {
            if (std::fgets(name, sizeof name, p) == nullptr) name[0] = '\0';
            ::pclose(p);
        }
        m_loop = name;
        while (!m_loop.empty() && (m_loop.back() == '\n' || m_loop.back() == ' '))
            m_loop.pop_back();
        if (m_loop.empty()) {
            m_why = "the loop device of the failing disk cannot be found";
            return;
        }
        const std::string sectors = std::to_string((16u << 20) / 512);
        std::filesystem::create_directories(m_path);
        if (!RunQuietly("dmsetup create " + m_name + " --table '0 " + sectors + " linear " +
                        m_loop + " 0'") ||
            !(m_created = true) || !RunQuietly("mkfs.ext2 -q -F /dev/mapper/" + m_name) ||
            ::mount(("/dev/mapper/" + m_name).c_str(), m_path.c_str(), "ext2", 0, nullptr) != 0) {
            m_why = "cannot make and mount the failing disk";
            return;
        }
        m_mounted = true;
    }
    ~FailingDisk() {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
        if (m_created) RunQuietly("dmsetup remove --force " + m_name);
        if (!m_loop.empty()) RunQuietly("losetup -d " + m_loop);
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    bool Ok() const { return m_mounted; }
    const std::string& Why() const { return m_why; }
    const std::string& Path() const { return m_path; }

    // From now on every write that reaches the device fails with EIO; what
    // is already on it stays readable from the page cache.
    bool StartFailing() {
        ::sync();
        const std::string sectors = std::to_string((16u << 20) / 512);
        return RunQuietly("dmsetup suspend " + m_name) &&
               RunQuietly("dmsetup load " + m_name + " --table '0 " + sectors + " error'") &&
               RunQuietly("dmsetup resume " + m_name);
    }

  private:
    std::string m_dir;
    std::string m_path;
    std::string m_name;
    std::string m_loop;
    std::string m_why;
    bool m_created = false;
    bool m_mounted = false;
};

}  // namespace pelmo::test
