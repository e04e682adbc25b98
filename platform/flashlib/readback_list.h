// The item list of a readback handle: flash ranges and the caller's buffers
// that FTL_Readback fills. Used by one lane at a time; the lock keeps a
// reader on another thread safe all the same.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/platform_api/flash_library.h"

namespace pelmo::flashlib {

class ReadbackList {
  public:
    void Clear();
    // 1008 null buffer, 1009 zero length, 1010 buffer shorter than length.
    int Append(uint64_t address, uint32_t length, uint8_t* buffer, uint32_t bufferLength);
    enum class Param { kA, kB, kC };
    // 1002 for an index outside the list.
    int SetParam(uint32_t index, Param param, uint32_t value);
    void SetNandInfo(uint32_t pageSize, uint32_t spareSize);
    uint32_t Count() const;
    // Copies at most `count` items; returns how many were copied.
    uint32_t Items(ReadbackItemInfo* items, uint32_t count) const;
    std::vector<ReadbackItemInfo> Snapshot() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<ReadbackItemInfo> m_items;
    uint32_t m_pageSize = 0;
    uint32_t m_spareSize = 0;
};

}  // namespace pelmo::flashlib
