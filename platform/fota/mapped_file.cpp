#include "platform/fota/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmo::fota {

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
    size_t length = static_cast<size_t>(end - m_data) / page * page;
    if (length > 0) ::madvise(m_data, length, MADV_DONTNEED);
}

}  // namespace pelmo::fota
