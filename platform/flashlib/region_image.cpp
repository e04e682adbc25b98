/*
 * Holds the data of one image behind a single reading interface, whether it lies in a local file,
 * in memory or behind a remote callback. The factory functions fix the source and length; Open
 * checks that a local or remote source still matches them and sets up a Reader, whose Read picks
 * the right path. A Reader keeps a plain pointer to its image, so the image must outlive it.
 * Downloads of the same local file can also share one digest through a process-wide map.
 */
#include "platform/flashlib/region_image.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {
namespace {

// Joins both parts into one number for comparison: 5 s and 250 ns give 5000000250.
int64_t MtimeNs(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The shared digests of the local files being downloaded, by file identity.
using FileKey = std::tuple<dev_t, ino_t, uint64_t, int64_t>;
std::mutex g_sharedLock;
// The weak pointers do not keep a digest alive; it ends with the last download that holds it.
std::map<FileKey, std::weak_ptr<link::SharedSha256>> g_shared;  // under g_sharedLock

}  // namespace

int RegionImage::FromLocalFile(const std::string& path, std::shared_ptr<const RegionImage>& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return status::kFileNotFound;
    // An unreadable file counts as not found, which lets DownloadHandle::SetRegionFile try the
    // remote callbacks.
    if (::access(path.c_str(), R_OK) != 0) return status::kFileNotFound;
    if (st.st_size == 0) return status::kZeroLength;
    auto image = std::shared_ptr<RegionImage>(new RegionImage());
    image->m_source = path;
    image->m_length = static_cast<uint64_t>(st.st_size);
    image->m_isLocal = true;
    // Device, inode, size and modification time are recorded now, so that Open can tell a replaced
    // or edited file from the one that was bound.
    image->m_device = st.st_dev;
    image->m_inode = st.st_ino;
    image->m_mtimeNs = MtimeNs(st);
    out = std::move(image);
    return status::kOk;
}

std::shared_ptr<const RegionImage> RegionImage::FromBytes(std::string name,
                                                          std::vector<uint8_t> bytes) {
    auto image = std::shared_ptr<RegionImage>(new RegionImage());
    image->m_source = std::move(name);
    image->m_length = bytes.size();
    image->m_bytes = std::move(bytes);
    return image;
}

std::shared_ptr<const RegionImage> RegionImage::FromRemote(std::string name, uint64_t length,
                                                           RemoteReader read,
                                                           RemoteLength lengthNow) {
    auto image = std::shared_ptr<RegionImage>(new RegionImage());
    image->m_source = std::move(name);
    image->m_length = length;
    image->m_remoteRead = std::move(read);
    image->m_remoteLength = std::move(lengthNow);
    return image;
}

int RegionImage::Open(Reader& reader) const {
    // Everything is set up in a local Reader. On an early return its destructor closes the
    // descriptor, and the caller's Reader stays as it was.
    Reader fresh;
    fresh.m_image = this;
    if (m_remoteRead) {
        uint64_t now = 0;
        if (m_remoteLength && m_remoteLength(&now) != 0) return status::kRemoteLengthFailed;
        // Only the length is compared, so a remote change that keeps the size is not noticed here.
        if (m_remoteLength && now != m_length) return status::kFileChanged;
    }
    if (m_isLocal) {
        fresh.m_fd = ::open(m_source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fresh.m_fd < 0) return status::kFileNotFound;
        struct stat st {};
        // The open descriptor is checked, not the path, so a file swapped in after this point
        // cannot be read in its place.
        if (::fstat(fresh.m_fd, &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode ||
            static_cast<uint64_t>(st.st_size) != m_length || MtimeNs(st) != m_mtimeNs)
            return status::kFileChanged;
        ::posix_fadvise(fresh.m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    reader = std::move(fresh);
    return status::kOk;
}

std::shared_ptr<link::SharedSha256> RegionImage::SharedDigest() const {
    if (!m_isLocal) return nullptr;
    const FileKey key{m_device, m_inode, m_length, m_mtimeNs};
    std::lock_guard<std::mutex> lock(g_sharedLock);
    // Expired entries go before the lookup, because a slot just created is empty and would count
    // as expired too.
    std::erase_if(g_shared, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<link::SharedSha256>& slot = g_shared[key];
    std::shared_ptr<link::SharedSha256> digest = slot.lock();
    // Made under the lock, so two lanes that start together get the same digest.
    if (!digest) slot = digest = std::make_shared<link::SharedSha256>(m_length);
    return digest;
}

RegionImage::Reader::~Reader() {
    if (m_fd >= 0) ::close(m_fd);
}

// The source is left with descriptor -1, so that only one of the two objects closes the file.
RegionImage::Reader::Reader(Reader&& other) noexcept
    : m_image(std::exchange(other.m_image, nullptr)), m_fd(std::exchange(other.m_fd, -1)) {}

RegionImage::Reader& RegionImage::Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_image = std::exchange(other.m_image, nullptr);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

int RegionImage::Reader::Read(uint64_t offset, uint8_t* buffer, size_t length) {
    // Subtracting avoids overflow in offset plus length. For an image of 100 bytes, offset 90 with
    // length 20 is refused because only 10 remain; offset 100 with length 0 is accepted.
    if (!m_image || offset > m_image->m_length || length > m_image->m_length - offset)
        return status::kInvalidArgument;
    if (m_image->m_remoteRead) {
        // What the callback does not fill reads as zeros, as a whole fetch
        // into a fresh buffer would.
        std::memset(buffer, 0, length);
        return m_image->m_remoteRead(offset, buffer, length) == 0 ? status::kOk
                                                                  : status::kRemoteReadFailed;
    }
    if (!m_image->m_isLocal) {
        std::memcpy(buffer, m_image->m_bytes.data() + offset, length);
        return status::kOk;
    }
    size_t done = 0;
    while (done < length) {
        // The position is passed with each call, so reads need not follow one another and no seek
        // is needed.
        ssize_t n = ::pread(m_fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return status::kFileChanged;  // shrank under us
        done += static_cast<size_t>(n);
    }
    return status::kOk;
}

}  // namespace pelmo::flashlib
