// Puts an entry of the image-set pool in a state through the pool's own
// transitions, so a test can start from any state without a way round the
// pool. The fields a test set before (loader, reference, tag) stay.
#pragma once

#include <mutex>
#include <string>

#include "core/pool/image_set_pool.h"

namespace pelmo::test {

inline void PutPoolEntry(int index, PoolState state) {
    ImageSetPool& pool = ThePool();
    HandlePoolEntry& e = pool[index];
    const int loader = e.nDlHandle;
    const std::string cuRef = e.strCuRef.Get();
    const std::string further = e.strFurther[0].Get();
    const std::string tag = e.strTag.Get();
    {
        std::lock_guard<std::mutex> lock(pool.Mutex());
        pool.Empty(index);
        if (state != PoolState::kFree) pool.Claim(index, loader, cuRef, tag);
    }
    if (state == PoolState::kLoaded) pool.MarkLoaded(index);
    if (state == PoolState::kStale) pool.GiveUp(index);
    e.nDlHandle = loader;
    e.strCuRef.Set(cuRef);
    e.strFurther[0].Set(further);
}

}  // namespace pelmo::test
