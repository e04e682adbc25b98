#include "sim/handset/flash_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace pelmo::sim {
namespace {

// The order is part of the file format: Create writes the names in this order, Open demands the
// same, and the index is also the one used in partSize_.
constexpr const char* kPartNames[7] = {"boot1", "boot2", "rpmb", "gp1", "gp2", "gp3", "gp4"};
constexpr const char* kMagicLine = "PELMO-FLASH 1";

bool PreadAll(int fd, uint8_t* p, size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {  // beyond the end of a short file: unwritten bytes
            std::memset(p, 0, n);
            return true;
        }
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

// A download's read-back reads what was just written: read-ahead would only
// bring in the holes after it, zeroed, for the next writes to replace.
void NoReadAhead(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

bool PwriteAll(int fd, const uint8_t* p, size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure; otherwise the loop could spin without progress.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

}  // namespace

FlashStore::~FlashStore() {
    Close();
}

void FlashStore::Close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second Close, or the destructor after it, do nothing.
    fd_ = -1;
}

bool FlashStore::Create(const std::string& path, const std::array<uint32_t, 7>& partSize,
                        uint64_t userSize, std::string& error) {
    Close();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error = "cannot create backing file " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    partSize_ = partSize;
    userSize_ = userSize;
    userOffset_ = kHeaderSize;
    for (uint32_t s : partSize) userOffset_ += s;

    std::ostringstream header;
    header << kMagicLine << "\n";
    for (size_t i = 0; i < 7; ++i) header << kPartNames[i] << "=" << partSize[i] << "\n";
    header << "user=" << userSize << "\n";
    std::string text = header.str();
    std::vector<uint8_t> block(kHeaderSize, 0);
    std::memcpy(block.data(), text.data(), text.size());
    if (!PwriteAll(fd_, block.data(), block.size(), 0) ||
        ::ftruncate(fd_, static_cast<off_t>(userOffset_ + userSize_)) != 0) {
        error = "cannot size backing file " + path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    NoReadAhead(fd_);
    return true;
}

bool FlashStore::Open(const std::string& path, bool writable, std::string& error) {
    Close();
    fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot open backing file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> block(kHeaderSize, 0);
    ssize_t n = ::pread(fd_, block.data(), block.size(), 0);
    std::string text(
        reinterpret_cast<const char*>(block.data()),
        n > 0 ? strnlen(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(n)) : 0);
    std::istringstream in(text);
    std::string line;
    bool ok = std::getline(in, line) && line == kMagicLine;
    uint64_t sizes[8] = {};
    for (size_t i = 0; ok && i < 8; ++i) {
        const std::string name = i < 7 ? kPartNames[i] : "user";
        ok = std::getline(in, line) && line.rfind(name + "=", 0) == 0;
        if (!ok) break;
        const std::string value = line.substr(name.size() + 1);
        char* end = nullptr;
        errno = 0;
        sizes[i] = std::strtoull(value.c_str(), &end, 10);
        ok = !value.empty() && errno == 0 && *end == '\0' && (i == 7 || sizes[i] <= UINT32_MAX);
    }
    if (!ok || sizes[7] == 0) {
        error = path + " is not a handset backing file";
        Close();
        return false;
    }
    path_ = path;
    userOffset_ = kHeaderSize;
    for (size_t i = 0; i < 7; ++i) {
        partSize_[i] = static_cast<uint32_t>(sizes[i]);
        userOffset_ += sizes[i];
    }
    userSize_ = sizes[7];
    NoReadAhead(fd_);
    return true;
}

bool FlashStore::Read(uint64_t address, std::span<uint8_t> out) const {
    // InUserArea subtracts instead of adding, so huge values cannot wrap. In a user area of 100
    // bytes, address 90 with length 10 passes and length 11 fails.
    if (fd_ < 0 || !InUserArea(address, out.size())) return false;
    return PreadAll(fd_, out.data(), out.size(), userOffset_ + address);
}

bool FlashStore::IsHole(uint64_t address, uint64_t length) const {
    if (fd_ < 0 || length == 0 || !InUserArea(address, length)) return false;
    const off_t begin = static_cast<off_t>(userOffset_ + address);
    const off_t data = ::lseek(fd_, begin, SEEK_DATA);
    // ENXIO: no data from there to the end of the file.
    if (data < 0) return errno == ENXIO;
    return static_cast<uint64_t>(data) >= userOffset_ + address + length;
}

bool FlashStore::Write(uint64_t address, std::span<const uint8_t> data) {
    if (fd_ < 0 || !InUserArea(address, data.size())) return false;
    return PwriteAll(fd_, data.data(), data.size(), userOffset_ + address);
}

bool FlashStore::Erase(uint64_t address, uint64_t length) {
    if (fd_ < 0 || !InUserArea(address, length)) return false;
    if (length == 0) return true;
    // Punching a hole makes the range read as zero and keeps the file size. Where the call fails,
    // for instance on a file system without support, zeros are written in pieces of up to 1 MiB.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(userOffset_ + address), static_cast<off_t>(length)) == 0)
        return true;
    std::vector<uint8_t> zeros(1 << 20, 0);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
        if (!PwriteAll(fd_, zeros.data(), n, userOffset_ + address)) return false;
        address += n;
        length -= n;
    }
    return true;
}

bool FlashStore::Fill(uint64_t address, uint64_t length, uint8_t value) {
    if (value == 0) return Erase(address, length);
    if (fd_ < 0 || !InUserArea(address, length)) return false;
    // The 0xFF block is built once and shared by later calls. Another value gets its own pattern,
    // no longer than the fill: 10 bytes need a 10-byte buffer, not 1 MiB.
    static const std::vector<uint8_t> block(1 << 20, 0xFF);
    std::vector<uint8_t> other;
    const std::vector<uint8_t>* pattern = &block;
    if (value != 0xFF) {
        other.assign(static_cast<size_t>(std::min<uint64_t>(length, block.size())), value);
        pattern = &other;
    }
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, pattern->size()));
        if (!PwriteAll(fd_, pattern->data(), n, userOffset_ + address)) return false;
        address += n;
        length -= n;
    }
    return true;
}

}  // namespace pelmo::sim
