// The image-set pool: one entry per lane (kPoolCapacity for the largest
// bench; lanes use those below TheSlots().Size()), each naming the image
// set of one commercial reference that is loaded, or being loaded, into the
// download handle of one lane. Lanes of the same reference flash from one entry.
//
// An entry is in one of four states, and this type alone moves it between
// them:
//   free     holds no reference (at start, and once emptied for reuse);
//   loading  a lane (the entry's loader, nDlHandle) is loading the set;
//   loaded   the set is in the loader's download handle, ready to flash;
//   stale    the loading was given up (a failure or a Stop): the entry keeps
//            its reference but no usable set, and the next lane of that
//            reference loads it again.
//
// Threads: every transition takes the pool's mutex, except where a call
// says its caller holds it (a lane compares references and claims an entry
// under one hold). Waiting lanes read states without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/messages/shared_text.h"
#include "core/settings/installation_settings.h"

namespace pelmo {

constexpr int kPoolCapacity = kMaxHandsetsLimit;

enum class PoolState : int32_t { kFree, kLoading, kLoaded, kStale };

// "free", "loading", "loaded" or "stale".
const char* PoolStateName(PoolState state);

// True for the states a lane may claim an entry from for loading.
inline bool IsClaimable(PoolState state) {
    return state == PoolState::kFree || state == PoolState::kStale;
}

struct HandlePoolEntry {
    SharedText strCuRef;
    std::atomic<int32_t> nDlHandle{0};  // the loader: whose download handle holds the set
    SharedText strScatter;
    SharedText strAvailableVer;
    SharedText strDbRecord;
    SharedText strFurther[5];
    SharedText strTag;
    // Image names of the loaded set, written by the loader while the entry
    // is loading: the information-block update and the NCK record of every
    // lane that uses the entry take them from here.
    SharedText strAndroid;
    SharedText strCustpack;
    SharedText strSecRO;
    SharedText strSecROName;
    SharedText strLogo;

    PoolState State() const { return m_state.load(); }

  private:
    friend class ImageSetPool;
    std::atomic<PoolState> m_state{PoolState::kFree};
};

class ImageSetPool {
  public:
    HandlePoolEntry& operator[](int index) { return m_entries[index]; }
    const HandlePoolEntry& operator[](int index) const { return m_entries[index]; }
    PoolState State(int index) const { return m_entries[index].State(); }

    // Held by a lane over a compare of references and a claim.
    std::mutex& Mutex() { return m_mutex; }

    // Lane `loader` takes entry `index` for the set of `cuRef`: loading.
    // Caller holds Mutex().
    void Claim(int index, int loader, const std::string& cuRef, const std::string& tag);
    // The loader's set is in its download handle: loaded.
    void MarkLoaded(int index);
    // The loader gave the loading up: stale.
    void GiveUp(int index);
    // A lane that ends (failure or Stop) gives up entry `index` when it is
    // the entry's loader and the entry is still loading; an entry another
    // lane loads stays with that lane. True when the entry went stale.
    bool ReleaseLoading(int index, int lane);
    // Entry `index` forgets its reference: free. Caller holds Mutex().
    void Empty(int index);
    // Every entry free with its reference, set and tag cleared.
    void Reset();

    // True once: the first lane of the run takes entry 0.
    bool TakeFirstUse() { return m_firstUse.exchange(false); }
    // Whether the first use is still ahead (for tests and the page).
    bool FirstUseAhead() const { return m_firstUse.load(); }
    void SetFirstUseAhead(bool ahead) { m_firstUse = ahead; }

  private:
    HandlePoolEntry m_entries[kPoolCapacity];
    std::mutex m_mutex;
    std::atomic<bool> m_firstUse{true};
};

// The process's pool, shared by every lane.
ImageSetPool& ThePool();

}  // namespace pelmo
