#include "core/pool/image_set_pool.h"

namespace pelmo {

const char* PoolStateName(PoolState state) {
    switch (state) {
        case PoolState::kFree:
            return "free";
        case PoolState::kLoading:
            return "loading";
        case PoolState::kLoaded:
            return "loaded";
        case PoolState::kStale:
            return "stale";
    }
    return "free";
}

void ImageSetPool::Claim(int index, int loader, const std::string& cuRef, const std::string& tag) {
    HandlePoolEntry& e = m_entries[index];
    e.m_state = PoolState::kLoading;
    e.nDlHandle = loader;
    e.strCuRef.Set(cuRef);
    e.strTag.Set(tag);
}

void ImageSetPool::MarkLoaded(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[index].m_state = PoolState::kLoaded;
}

void ImageSetPool::GiveUp(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[index].m_state = PoolState::kStale;
}

bool ImageSetPool::ReleaseLoading(int index, int lane) {
    if (index < 0 || index >= kPoolCapacity) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    HandlePoolEntry& e = m_entries[index];
    if (e.m_state != PoolState::kLoading || e.nDlHandle != lane) return false;
    e.m_state = PoolState::kStale;
    return true;
}

void ImageSetPool::Empty(int index) {
    HandlePoolEntry& e = m_entries[index];
    e.m_state = PoolState::kFree;
    e.strCuRef.Clear();
    e.strFurther[0].Clear();
}

void ImageSetPool::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (HandlePoolEntry& e : m_entries) {
        e.strCuRef.Clear();
        e.nDlHandle = 0;
        e.m_state = PoolState::kFree;
        e.strScatter.Clear();
        e.strAvailableVer.Clear();
        e.strDbRecord.Clear();
        for (SharedText& t : e.strFurther) t.Clear();
        e.strTag.Clear();
    }
}

ImageSetPool& ThePool() {
    static ImageSetPool pool;
    return pool;
}

}  // namespace pelmo
