#include "core/lane/slot_table.h"

namespace pelmo {

bool SlotTable::SetSize(int count) {
    if (count < 1 || count > kMaxSlots) return false;
    m_size.store(count, std::memory_order_relaxed);
    return true;
}

SlotTable& TheSlots() {
    static SlotTable table;
    return table;
}

namespace {

thread_local int t_laneSlot = -1;
thread_local uint64_t t_laneSerial = 0;

}  // namespace

void MarkThisThreadsLane(int n, uint64_t serial) {
    t_laneSlot = n;
    t_laneSerial = serial;
}

uint64_t ThisLaneSerial(int n) {
    return t_laneSlot == n ? t_laneSerial : 0;
}

int ThisLaneSlot() {
    return t_laneSlot;
}

std::atomic<bool> g_bHsSearchBusy{false};
std::atomic<bool> g_bFreezeElapsed{false};

std::mutex g_lockHsPort;
std::mutex g_lockInet;
std::mutex g_lockNck;
std::mutex g_lockNckUpload;

FtlDaHandle g_hDA = nullptr;
FtlDaHandle g_hDA6589 = nullptr;

}  // namespace pelmo
