/*
 * Maps regular files read-only and tells versions of a file apart by device, inode, size and
 * modification time. MappedFile::Open takes size and identity from the descriptor it maps, so both
 * describe the bytes behind data() even when the path is renamed over meanwhile. Afterwards
 * DropBefore and Prepare merely advise the kernel about resident pages; they change no byte a
 * reader sees.
 */
#include "platform/fota/mapped_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmo::fota {
namespace {

FileIdentity IdentityOfStat(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

bool IdentityOf(const std::string& path, FileIdentity* out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *out = IdentityOfStat(st);
    return true;
}

std::shared_ptr<const MappedFile> MappedFile::Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->m_size = static_cast<size_t>(st.st_size);
    file->m_identity = IdentityOfStat(st);
    // mmap refuses a length of zero, so an empty file keeps m_data null, which the destructor and
    // both advice methods test for.
    if (file->m_size > 0) {
        void* p = ::mmap(nullptr, file->m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return nullptr;
        }
        file->m_data = static_cast<uint8_t*>(p);
        ::madvise(p, file->m_size, MADV_SEQUENTIAL);
    }
    ::close(fd);  // the mapping holds the file
    return file;
}

MappedFile::~MappedFile() {
    if (m_data != nullptr) ::munmap(m_data, m_size);
}

void MappedFile::DropBefore(const uint8_t* end) const {
    if (m_data == nullptr || end <= m_data) return;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded down to whole pages so that bytes from `end` on stay mapped in: with 4096-byte pages
    // and `end` at 10000, 8192 bytes are dropped.
    size_t length = static_cast<size_t>(end - m_data) / page * page;
    if (length > 0) ::madvise(m_data, length, MADV_DONTNEED);
}

void MappedFile::Prepare(const uint8_t* from, size_t length) const {
    if (m_data == nullptr || from < m_data || from >= m_data + m_size) return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start, hence the rounding down: offset 5000 becomes 4096.
    uintptr_t begin = reinterpret_cast<uintptr_t>(from) / page * page;
    uintptr_t end = std::min(reinterpret_cast<uintptr_t>(from) + length,
                             reinterpret_cast<uintptr_t>(m_data + m_size));
    // Older kernels refuse the advice; the bytes then fault in as read.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
}

}  // namespace pelmo::fota
