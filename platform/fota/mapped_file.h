// A file mapped read-only: its bytes are the page cache's, not a heap copy.
//
// The mapping stays valid when the file is renamed over or removed (the
// session store replaces files by renaming a finished temporary file, never
// by writing into one), so a reader keeps the bytes it verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelmo::fota {

class MappedFile {
  public:
    // Null when the file cannot be opened or mapped. An empty file maps to
    // an empty span.
    static std::shared_ptr<const MappedFile> Open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    // The bytes before `end` will not be read again soon: they leave the
    // process's resident memory (the page cache may keep them).
    void DropBefore(const uint8_t* end) const;

  private:
    MappedFile() = default;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace pelmo::fota
