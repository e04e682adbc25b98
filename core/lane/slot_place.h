// Where a slot's handset is plugged on the bench, as its lane learnt it,
// and the texts that name a place. The Lane holds its place
// (slot_table.h); the port side (core/ports/bench_positions.h) finds it
// from the installed positions and writes it there.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace pelmo {

struct SlotPlace {
    // The bench has positions and the lane knows its handset's location.
    bool bShown = false;
    // 0 when no position holds the location: a place no position knows.
    int nPosition = 0;
    std::string strLabel;
    std::string strLocation;
    bool operator==(const SlotPlace&) const = default;
};

// A lane's place: written by its lane's thread, copied by any thread under
// its own lock.
class SharedPlace {
  public:
    SharedPlace() = default;
    SharedPlace(const SharedPlace&) = delete;
    SharedPlace& operator=(const SharedPlace&) = delete;

    void Set(SlotPlace place) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_place = std::move(place);
    }
    SlotPlace Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_place;
    }
    void Clear() { Set(SlotPlace{}); }

  private:
    mutable std::mutex m_mutex;
    SlotPlace m_place;
};

// "P4", or "P?" at a location no position knows; empty when not shown. The
// row's port cell shows it behind the port.
std::string PlaceTag(const SlotPlace& place);
// "Position 4 (left hub 3)", "Position 4", or "an unknown position (1-1.9)".
std::string PlaceText(const SlotPlace& place);
// "Position 4 (left hub 3)" or "Position 4".
std::string PositionName(int number, const std::string& label);

}  // namespace pelmo
