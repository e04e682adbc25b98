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

// What tells one version of a file from another without reading it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// False when the file cannot be looked at.
bool IdentityOf(const std::string& path, FileIdentity* out);

class MappedFile {
  public:
    // Null when the file cannot be opened or mapped. An empty file maps to
    // an empty span.
    static std::shared_ptr<const MappedFile> Open(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return m_data; }
    // The file as it was mapped.
    const FileIdentity& identity() const { return m_identity; }
    size_t size() const { return m_size; }
    // The bytes before `end` will not be read again soon: they leave the
    // process's resident memory (the page cache may keep them).
    void DropBefore(const uint8_t* end) const;
    // [from, from + length) will be read next: map it in now, in one go,
    // rather than a fault at a time while it is read.
    void Prepare(const uint8_t* from, size_t length) const;

  private:
    MappedFile() = default;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    FileIdentity m_identity;
};

}  // namespace pelmo::fota
