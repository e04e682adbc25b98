// The slot table shared by the page and every lane: one Lane per row, each
// holding what its worker, the page's refresh and the flash library's
// callbacks share about that row (handles, ports, status, progress, the
// image names and blocks of its handset), and the records of everything
// else the tool keeps per lane: its figures, the summary of its last run,
// its worker threads, its port claim and its bench place.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/lane/lane_records.h"
#include "core/lane/slot_place.h"
#include "core/messages/shared_text.h"
#include "core/platform_api/flash_library.h"
#include "core/pool/image_set_pool.h"
#include "core/settings/installation_settings.h"

namespace pelmo {

// The most lanes a bench has (MaxHandsets at its limit). The table holds
// this many, so that no lane moves or goes while a thread holds it; how
// many of them the bench uses is TheSlots().Size().
constexpr int kMaxSlots = kMaxHandsetsLimit;
static_assert(kPoolCapacity >= kMaxSlots, "one pool entry per lane");
constexpr int32_t STOP_SIGNAL = 9876;

// A row's place in the page's three captions (nStep); the page lights the
// caption of the step the row is at.
constexpr int32_t kStepChooseRow = 0;        // "Step 1 / 3": choose a row
constexpr int32_t kStepRowChosen = 1;        // "Step 2 / 3": click Upgrade
constexpr int32_t kStepConnectHandset = 2;   // "Step 3 / 3": connect the handset
constexpr int32_t kStepConnecting = 3;       // no caption lit
constexpr int32_t kStepConnected = 4;        // no caption lit: the lane has the handset

// Where the row's bar (nProgress, percent) stands as a lane goes on.
constexpr int32_t kProgressStart = 0;
constexpr int32_t kProgressConnecting = 1;   // challenge answered, DA starting
constexpr int32_t kProgressDaSpan = 4;       // the DA fills 1..5 in an upgrade
constexpr int32_t kProgressImagesSet = 13;   // the image set is bound to the handle
constexpr int32_t kProgressFlashStart = 5;   // download initialising
constexpr int32_t kProgressFlashBase = 6;    // the bootloader is in; images from here
constexpr int32_t kProgressFlashSpan = 94;   // the images fill 6..100
constexpr int32_t kProgressFormatStart = 65;

constexpr int32_t MODE_UPGRADE = 8;
constexpr int32_t MODE_GET_VERSION = 9;
constexpr uint32_t kInfoBlockLen = 4096;

struct ProductRecord;

struct Lane {
    // The lane's row, 0 <= Index() < TheSlots().Size().
    int Index() const { return m_nIndex; }
    // The product record of nProductModel, treated as 0 outside the table.
    const ProductRecord& Product() const;

    std::atomic<int32_t> nHandleIndex{-1};
    std::atomic<uint8_t> bBusy{0};
    std::atomic<int32_t> nBaudIndex{0};
    std::atomic<int32_t> nProductModel{0};
    uint8_t* pImageBuf = nullptr;  // from new[]; lane-owned, freed at exit
    SharedText strCuRef;
    SharedText strOriginalVer;
    SharedText strAvailableVer;
    SharedText strScatter;
    SharedText strUboot;
    SharedText strBootimg;
    SharedText strRecovery;
    SharedText strAndroid;
    SharedText strLogo;
    SharedText strCustpack;
    SharedText strSecRO;
    SharedText strPreloader;
    SharedText strDspBl;
    uint32_t nImageBufLen = 0;
    SharedText strSecROName;
    SharedText strMbr;
    SharedText strEbr1;
    SharedText strEbr2;
    SharedText strEbr3;
    SharedText strEbr4;
    SharedText strMobileInfo;
    SharedText strImageT;
    SharedText strCache;
    SharedText strFat;
    SharedText strUsrdata;
    std::atomic<int32_t> nProgress{0};
    std::atomic<int32_t> nStopSignal{0};
    std::atomic<int64_t> tStart{0};
    SharedText strStatus;
    std::atomic<int32_t> bLowBattery{0};
    uint32_t nInfoBlockLen = 0;
    uint8_t* pInfoBlock = nullptr;  // from new[]; kept across runs, freed at exit
    IdBlockRequest idRequest;
    std::atomic<int32_t> nMode{MODE_UPGRADE};
    SharedText strCfgFile;
    SharedText strPoolTag;
    SharedText strCuRefCopy;
    std::atomic<int32_t> nStep{0};
    std::atomic<uint8_t> bStepDirty{1};
    // 1 while the lane writes the images and the information block: a Stop
    // does not cut that write, and a front end that must quit at once names
    // these handsets as half-written.
    std::atomic<uint8_t> bWriting{0};
    // The NCK record of the slot's last Upgrade: 1 written, 0 not written,
    // -1 the lane did not get that far. Written by the lane.
    std::atomic<int32_t> nNckWritten{-1};
    // The row's COM port (0: none yet) and, during a download, its
    // high-speed port.
    std::atomic<uint16_t> nComPort{0};
    std::atomic<uint16_t> nHsPort{0};
    // The flash library's handles of the row: its connection to the
    // handset, its authentication and readback records and its download
    // handle (which a pool entry may lend to other lanes).
    FtlConnection hConnection = nullptr;
    FtlAuthHandle hAuth = nullptr;
    FtlReadbackHandle hReadback = nullptr;
    FtlDownloadHandle hDownload = nullptr;

    // Owned by lane_figures.cpp, lane_summary.cpp, slot_rules.cpp and
    // core/ports/com_port_search.cpp (lane_records.h).
    LaneFiguresRecord figures;
    LaneSummaryRecord summary;
    LaneWorker worker;
    PortClaim portClaim;
    // Where the handset is plugged; written by the lane's port search
    // (core/ports/bench_positions.h), read by anyone.
    SharedPlace place;

  private:
    friend class SlotTable;
    int m_nIndex = 0;
};

// The container of the lanes, one per row, and the count of rows that have
// a port.
class SlotTable {
  public:
    SlotTable() {
        for (int n = 0; n < kMaxSlots; ++n) m_lanes[n].m_nIndex = n;
    }
    Lane& operator[](int n) { return m_lanes[n]; }
    const Lane& operator[](int n) const { return m_lanes[n]; }
    // The lanes of this bench, 1..kMaxSlots: the installation's
    // MaxHandsets, set at start before any lane runs and fixed from then
    // on. Rows, ports, pool entries and lanes all count up to it.
    int Size() const { return m_size.load(std::memory_order_relaxed); }
    // True when n is one of the bench's lanes.
    bool Holds(int n) const { return n >= 0 && n < Size(); }
    // Page construction, UI thread, no lane running: the bench has `count`
    // lanes. False, and nothing changed, when count is not in 1..kMaxSlots.
    bool SetSize(int count);
    Lane* begin() { return m_lanes; }
    Lane* end() { return m_lanes + Size(); }

    std::atomic<uint16_t> nPortCount{0};
    std::atomic<uint16_t> nPortCountSeen{0};

  private:
    Lane m_lanes[kMaxSlots];
    std::atomic<int> m_size{kDefaultMaxHandsets};
};

// The process's slot table.
SlotTable& TheSlots();
// Lane n of the table (0 <= n < TheSlots().Size()).
inline Lane& LaneAt(int n) {
    return TheSlots()[n];
}

// The lane running on the calling thread, as its worker thread
// (slot_rules.h) marks it: slot -1 and serial 0 on any other thread.
void MarkThisThreadsLane(int n, uint64_t serial);
// The serial of the lane of slot n that runs on the calling thread; 0 when
// the calling thread runs no lane of slot n.
uint64_t ThisLaneSerial(int n);
// The slot whose lane runs on the calling thread; -1 on any other thread.
int ThisLaneSlot();

extern std::atomic<bool> g_bHsSearchBusy;
extern std::atomic<bool> g_bFreezeElapsed;

extern std::mutex g_lockHsPort;
extern std::mutex g_lockInet;
extern std::mutex g_lockNck;
extern std::mutex g_lockNckUpload;

// The download agents of the process, shared by every lane.
extern FtlDaHandle g_hDA;
extern FtlDaHandle g_hDA6589;

}  // namespace pelmo
