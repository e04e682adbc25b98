// The data bound to a region of a download handle: a local file, read at
// download time, or the bytes of a remote file fetched when it was bound.
// Immutable once made, so that lanes downloading from one handle at the
// same time share it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmo::flashlib {

class RegionImage {
  public:
    // A local regular file of at least one byte. 4038 when it cannot be
    // opened; 1009 when it is empty.
    static int FromLocalFile(const std::string& path, std::shared_ptr<const RegionImage>& out);
    static std::shared_ptr<const RegionImage> FromBytes(std::string name,
                                                        std::vector<uint8_t> bytes);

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

        // Reads exactly `length` bytes at `offset` (within the image). 0, or
        // 5006 when the local file changed or shrank since it was bound.
        int Read(uint64_t offset, uint8_t* buffer, size_t length);

      private:
        friend class RegionImage;
        const RegionImage* m_image = nullptr;
        int m_fd = -1;
    };

    // 0, 4038 when the local file is gone, 5006 when it changed since it
    // was bound (size or modification time).
    int Open(Reader& reader) const;

  private:
    RegionImage() = default;

    std::string m_source;
    uint64_t m_length = 0;
    bool m_isLocal = false;
    // Local file identity at binding time.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int64_t m_mtimeNs = 0;
    // Remote file content.
    std::vector<uint8_t> m_bytes;
};

}  // namespace pelmo::flashlib
