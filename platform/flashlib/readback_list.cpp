/*
 * Collects the flash ranges to read back, each with a caller's buffer, under one mutex. Items are
 * checked when appended, then adjusted by index and handed out as copies. Only the buffer pointers
 * are copied, so the buffers must outlive their use by whoever holds a copy.
 */
#include "platform/flashlib/readback_list.h"

#include <algorithm>

#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {

void ReadbackList::Clear() {
    std::lock_guard lock(m_mutex);
    m_items.clear();
}

int ReadbackList::Append(uint64_t address, uint32_t length, uint8_t* buffer,
                         uint32_t bufferLength) {
    // All checks come before the lock, and a refused item leaves the list unchanged. A length of
    // 4096 needs a bufferLength of at least 4096.
    if (!buffer) return status::kNullBuffer;
    if (length == 0) return status::kZeroLength;
    if (bufferLength < length) return status::kBufferTooSmall;
    ReadbackItemInfo item;
    item.nAddress = address;
    item.nLength = length;
    item.pBuffer = buffer;
    item.nBufferLength = bufferLength;
    std::lock_guard lock(m_mutex);
    m_items.push_back(item);
    return status::kOk;
}

int ReadbackList::SetParam(uint32_t index, Param param, uint32_t value) {
    std::lock_guard lock(m_mutex);
    // Indexes follow the order of Append, and Clear makes them all invalid.
    if (index >= m_items.size()) return status::kInvalidArgument;
    ReadbackItemInfo& item = m_items[index];
    switch (param) {
        case Param::kA:
            item.nParamA = value;
            break;
        case Param::kB:
            item.nParamB = value;
            break;
        case Param::kC:
            item.nParamC = value;
            break;
    }
    return status::kOk;
}

void ReadbackList::SetNandInfo(uint32_t pageSize, uint32_t spareSize) {
    std::lock_guard lock(m_mutex);
    m_pageSize = pageSize;
    m_spareSize = spareSize;
}

uint32_t ReadbackList::Count() const {
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(m_items.size());
}

uint32_t ReadbackList::Items(ReadbackItemInfo* items, uint32_t count) const {
    std::lock_guard lock(m_mutex);
    uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(m_items.size()));
    // With 3 items and a count of 8, 3 are copied and the rest of the array is untouched.
    std::copy_n(m_items.begin(), n, items);
    return n;
}

std::vector<ReadbackItemInfo> ReadbackList::Snapshot() const {
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so later changes to the list do not reach it.
    return m_items;
}

}  // namespace pelmo::flashlib
