/*
 * Serves a folder through FUSE from a thread of the test process, passing each request on to a
 * backing folder beside the mount point. The constructor makes both folders, mounts and starts the
 * loop; handlers then run on that thread and find the shared State through the FUSE context.
 * Handlers that change the disk ask Broken() first, and Write also draws on a byte budget, so the
 * test can switch failures on while files are open. A setup step that cannot be done leaves its
 * reason in State and the disk unmounted. The destructor undoes whatever part was reached.
 */
#include "tests/support/fuse_failing_disk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#if PELMO_HAVE_FUSE3
// Has to be defined before fuse.h is included, which picks the handler signatures and the fuse_new
// form from it.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace pelmo::test {

struct FuseFailingDisk::State {
    std::string dir;      // the test's own folder
    std::string backing;  // where the files really are
    std::string mount;    // what the code under test sees
    std::string why;
    // Atomic, like the budget below: the test's thread sets it while the loop thread reads it.
    std::atomic<bool> failing{false};
    std::atomic<int64_t> writeBudget{INT64_MAX};  // data bytes still written
    // Set only once fuse_mount has succeeded; Ok() reports just this.
    bool mounted = false;
#if PELMO_HAVE_FUSE3
    struct fuse* fuse = nullptr;
    std::thread loop;
#endif
};

#if PELMO_HAVE_FUSE3
namespace {

using State = FuseFailingDisk::State;

// Valid only while a request or Init is being handled, since the context belongs to the call in
// progress.
State& Self() { return *static_cast<State*>(fuse_get_context()->private_data); }
// FUSE paths start with a slash, so plain joining is enough: "/a.txt" becomes backing + "/a.txt".
std::string Real(const char* path) { return Self().backing + path; }
// FUSE wants errors as negative errno values, while counts and zero pass through. errno is read
// here, so the system call must be the last thing done before.
int Result(int rc) { return rc < 0 ? -errno : rc; }
// Calls that change the disk fail once the disk is broken.
bool Broken() { return Self().failing.load(); }

// With an open handle the descriptor is asked, which still works after the file was renamed or
// removed; otherwise lstat reports a symlink itself, not its target.
int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return Result(::fstat(int(fi->fh), st));
    return Result(::lstat(Real(path).c_str(), st));
}

// Passing offset 0 to fill hands over the whole listing in one call, which is why the offset asked
// for can be ignored.
int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    DIR* d = ::opendir(Real(path).c_str());
    if (d == nullptr) return -errno;
    while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(d);
    return 0;
}

int MkDir(const char* path, mode_t mode) {
    return Broken() ? -EIO : Result(::mkdir(Real(path).c_str(), mode));
}
int Unlink(const char* path) { return Broken() ? -EIO : Result(::unlink(Real(path).c_str())); }
int RmDir(const char* path) { return Broken() ? -EIO : Result(::rmdir(Real(path).c_str())); }
int Rename(const char* from, const char* to, unsigned int flags) {
    if (Broken()) return -EIO;
    // Flags ask for no-replace or exchange, which plain rename() cannot honour, so they are
    // refused rather than dropped.
    if (flags != 0) return -EINVAL;
    return Result(::rename(Real(from).c_str(), Real(to).c_str()));
}
int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (Broken()) return -EIO;
    if (fi != nullptr) return Result(::fchmod(int(fi->fh), mode));
    return Result(::chmod(Real(path).c_str(), mode));
}
int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (Broken()) return -EIO;
    if (fi != nullptr) return Result(::fchown(int(fi->fh), uid, gid));
    return Result(::lchown(Real(path).c_str(), uid, gid));
}
int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (Broken()) return -EIO;
    if (fi != nullptr) return Result(::ftruncate(int(fi->fh), size));
    return Result(::truncate(Real(path).c_str(), size));
}
int UTimeNs(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (Broken()) return -EIO;
    if (fi != nullptr) return Result(::futimens(int(fi->fh), tv));
    return Result(::utimensat(AT_FDCWD, Real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int OpenFile(const char* path, fuse_file_info* fi) {
    // Opening for reading still works on a broken disk; only write access is refused.
    if (Broken() && (fi->flags & O_ACCMODE) != O_RDONLY) return -EIO;
    int fd = ::open(Real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    // The descriptor travels in fh to the later calls on this open file, until Release closes it.
    fi->fh = uint64_t(fd);
    return 0;
}
int Create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (Broken()) return -EIO;
    int fd = ::open(Real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}
int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return Result(int(::pread(int(fi->fh), buf, size, offset)));
}
int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    // fetch_sub returns the budget before this write. With 4096 left, a write of 4096 passes and
    // leaves 0, then a write of 1 fails. A write larger than what is left fails whole and is still
    // deducted, so smaller ones after it fail too.
    if (Broken() || Self().writeBudget.fetch_sub(int64_t(size)) < int64_t(size)) return -EIO;
    // O_APPEND is the kernel's to honour: it sends the offset of the end.
    return Result(int(::pwrite(int(fi->fh), buf, size, offset)));
}
int StatFs(const char*, struct statvfs* st) { return Result(::statvfs(Self().backing.c_str(), st)); }
// The kernel sends this on close(), so closing a file on a broken disk reports EIO to the caller.
int Flush(const char*, fuse_file_info*) { return Broken() ? -EIO : 0; }
int Release(const char*, fuse_file_info* fi) {
    ::close(int(fi->fh));
    return 0;
}
int FSync(const char*, int dataOnly, fuse_file_info* fi) {
    if (Broken()) return -EIO;
    return Result(dataOnly ? ::fdatasync(int(fi->fh)) : ::fsync(int(fi->fh)));
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
    // No caching: every call reaches this process, so a broken disk is
    // broken at once.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    // What Init returns becomes the private_data of all later requests; returning anything else
    // would leave Self() without its State.
    return fuse_get_context()->private_data;
}

fuse_operations Operations() {
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.rename = Rename;
    ops.chmod = ChMod;
    ops.chown = ChOwn;
    ops.truncate = Truncate;
    ops.utimens = UTimeNs;
    ops.open = OpenFile;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.statfs = StatFs;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = FSync;
    ops.init = Init;
    return ops;
}

}  // namespace
#endif

FuseFailingDisk::FuseFailingDisk() : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmo-fuse-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        s.why = std::string("cannot make a folder: ") + std::strerror(errno);
        return;
    }
    s.dir = tmpl;
#if PELMO_HAVE_FUSE3
    s.backing = s.dir + "/backing";
    s.mount = s.dir + "/mnt";
    std::filesystem::create_directories(s.backing);
    std::filesystem::create_directories(s.mount);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        s.why = "no usable /dev/fuse to serve a disk that fails writes with EIO";
        return;
    }
    static const fuse_operations kOps = Operations();
    char program[] = "pelmo-eio";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    // The State is on the heap and outlives the loop thread, so its address can serve as
    // private_data.
    s.fuse = fuse_new(&args, &kOps, sizeof kOps, &s);
    fuse_opt_free_args(&args);  // fuse_new adds to them
    if (s.fuse == nullptr) {
        s.why = "libfuse could not set up a filesystem";
        return;
    }
    if (fuse_mount(s.fuse, s.mount.c_str()) != 0) {
        fuse_destroy(s.fuse);
        s.fuse = nullptr;
        s.why = "cannot mount a FUSE filesystem here (run the test as root to exercise EIO)";
        return;
    }
    s.mounted = true;
    // Needs its own thread: a test thread touching the mount blocks until the loop answers.
    s.loop = std::thread([fuse = s.fuse] { fuse_loop(fuse); });
#else
    s.why = "this build has no libfuse3 (none installed, or the ThreadSanitizer build), so no "
            "disk that fails writes with EIO can be made";
#endif
}

FuseFailingDisk::~FuseFailingDisk() {
    State& s = *m_state;
#if PELMO_HAVE_FUSE3
    if (s.fuse != nullptr) {
        fuse_exit(s.fuse);
        // Unmounting ends the loop's wait for the next request.
        if (s.mounted) fuse_unmount(s.fuse);
        // The loop must have ended before the fuse object it uses is destroyed.
        if (s.loop.joinable()) s.loop.join();
        fuse_destroy(s.fuse);
    }
#endif
    if (!s.dir.empty()) {
        std::error_code ec;
        // Runs after unmounting, so it deletes plain folders and a broken disk cannot refuse it.
        std::filesystem::remove_all(s.dir, ec);
    }
}

bool FuseFailingDisk::Ok() const { return m_state->mounted; }
const std::string& FuseFailingDisk::Why() const { return m_state->why; }
// Check Ok() first: without a mount this is empty or a plain folder where writes do not fail.
const std::string& FuseFailingDisk::Path() const { return m_state->mount; }
void FuseFailingDisk::StartFailing() { m_state->failing.store(true); }
void FuseFailingDisk::FailWritesAfter(uint64_t bytes) {
    // Clamped because a larger value would turn negative as int64_t and fail writes at once.
    m_state->writeBudget.store(int64_t(std::min<uint64_t>(bytes, INT64_MAX)));
}

}  // namespace pelmo::test
