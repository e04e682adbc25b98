#include "core/lane/slot_table.h"

namespace pelmo {

VComSlot g_VComX[kSlotCount];
std::atomic<uint16_t> g_VComPortArray[kSlotCount];
std::atomic<uint16_t> g_nPortCount{0};
std::atomic<uint16_t> g_nPortCountSeen{0};
std::atomic<uint16_t> g_HsPortArray[kSlotCount];
std::atomic<bool> g_bHsSearchBusy{false};
std::atomic<bool> g_bFreezeElapsed{false};

std::mutex g_lockHsPort;
std::mutex g_lockInet;
std::mutex g_lockNck;
std::mutex g_lockNckUpload;

FtlConnection g_hConnection[kSlotCount] = {};
FtlAuthHandle g_hAuth[kSlotCount] = {};
FtlReadbackHandle g_hReadback[kSlotCount] = {};
FtlDownloadHandle g_hDownload[kSlotCount] = {};
FtlDaHandle g_hDA = nullptr;
FtlDaHandle g_hDA6589 = nullptr;

}  // namespace pelmo
