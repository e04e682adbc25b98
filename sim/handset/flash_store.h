// A handset's eMMC held in a sparse backing file.
//
// File layout: a 4096-byte text header ("PELMO-FLASH 1", then one
// "name=size" line per part), then boot1, boot2, rpmb, gp1..gp4 and the user
// area, back to back. Addresses given to the user-area operations are byte
// offsets into the user area. Unwritten and erased bytes read as 0x00.
// Thread-safe for concurrent reads and writes of distinct ranges (pread and
// pwrite on one descriptor).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace pelmo::sim {

class FlashStore {
  public:
    static constexpr uint64_t kHeaderSize = 4096;

    FlashStore() = default;
    ~FlashStore();
    FlashStore(const FlashStore&) = delete;
    FlashStore& operator=(const FlashStore&) = delete;

    // Creates (or truncates) the backing file for this layout. False with a
    // message on failure.
    bool Create(const std::string& path, const std::array<uint32_t, 7>& partSize, uint64_t userSize,
                std::string& error);
    // Opens an existing backing file and reads its layout from the header.
    bool Open(const std::string& path, bool writable, std::string& error);
    void Close();

    uint64_t userSize() const { return userSize_; }
    const std::array<uint32_t, 7>& partSize() const { return partSize_; }
    const std::string& path() const { return path_; }

    // True when [address, address + length) lies inside the user area.
    bool InUserArea(uint64_t address, uint64_t length) const {
        return address <= userSize_ && length <= userSize_ - address;
    }
    // Each returns false on a range outside the user area or an I/O error.
    bool Read(uint64_t address, std::span<uint8_t> out) const;
    // True when nothing was ever written in the range (or it was erased to
    // a hole): it reads as 0x00 without being read. False when it may hold
    // data, or outside the user area.
    bool IsHole(uint64_t address, uint64_t length) const;
    bool Write(uint64_t address, std::span<const uint8_t> data);
    // Erases to 0x00, releasing the file's blocks where it can.
    bool Erase(uint64_t address, uint64_t length);
    // Writes `length` bytes of `value` (0x00 erases).
    bool Fill(uint64_t address, uint64_t length, uint8_t value);

  private:
    int fd_ = -1;
    std::string path_;
    std::array<uint32_t, 7> partSize_{};
    uint64_t userSize_ = 0;
    uint64_t userOffset_ = 0;
};

}  // namespace pelmo::sim
