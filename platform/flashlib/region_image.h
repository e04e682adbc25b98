// The data bound to a region of a download handle: a local file, read at
// download time; a remote file read through the part-read callback at
// download time (the tool holds its bytes; the library keeps no copy); or
// the bytes of a remote file fetched whole when it was bound.
// Immutable once made, so that lanes downloading from one handle at the
// same time share it without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "link/shared_digest.h"

namespace pelmo::flashlib {

class RegionImage {
  public:
    // A local regular file of at least one byte. 4038 when it cannot be
    // opened; 1009 when it is empty.
    static int FromLocalFile(const std::string& path, std::shared_ptr<const RegionImage>& out);
    static std::shared_ptr<const RegionImage> FromBytes(std::string name,
                                                        std::vector<uint8_t> bytes);
    // Reads bytes at an offset of the remote file into a buffer: 0 or a status.
    using RemoteReader = std::function<int(uint64_t offset, uint8_t* buffer, size_t length)>;
    // Asks the remote file's length again: 0 or a status.
    using RemoteLength = std::function<int(uint64_t* length)>;
    // A remote file of `length` bytes, read through `read` when a download
    // reads it; `lengthNow` tells at download time whether it changed.
    static std::shared_ptr<const RegionImage> FromRemote(std::string name, uint64_t length,
                                                         RemoteReader read, RemoteLength lengthNow);

    uint64_t length() const { return m_length; }
    const std::string& source() const { return m_source; }
    bool isLocalFile() const { return m_isLocal; }

    // Sequential reader over the image; one per download.
    class Reader {
      public:
        Reader() = default;
        ~Reader();
        Reader(Reader&& other) noexcept;
        Reader& operator=(Reader&& other) noexcept;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Reads exactly `length` bytes at `offset` (within the image). 0,
        // 5006 when the local file changed or shrank since it was bound,
        // 5040 when the remote file cannot be read.
        int Read(uint64_t offset, uint8_t* buffer, size_t length);

      private:
        friend class RegionImage;
        const RegionImage* m_image = nullptr;
        int m_fd = -1;
    };

    // 0, 4038 when the local file is gone, 5006 when it changed since it
    // was bound (size or modification time; for a remote file, its length),
    // 5039 when the remote file's length cannot be had.
    int Open(Reader& reader) const;

    // The SHA-256 that the downloads of this local file running at the same
    // time in this process compute together (one per file identity: device,
    // inode, size and modification time, whichever handle bound it), so that
    // eight lanes sending one image hash it once. Null for other images:
    // each download then hashes alone. Any thread.
    std::shared_ptr<link::SharedSha256> SharedDigest() const;

  private:
    RegionImage() = default;

    std::string m_source;
    uint64_t m_length = 0;
    bool m_isLocal = false;
    // Local file identity at binding time.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int64_t m_mtimeNs = 0;
    // Remote file content, or the way to read it.
    std::vector<uint8_t> m_bytes;
    RemoteReader m_remoteRead;
    RemoteLength m_remoteLength;
};

}  // namespace pelmo::flashlib
