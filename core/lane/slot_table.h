// The port slot table shared by the page and every lane.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/messages/shared_text.h"
#include "core/platform_api/flash_library.h"

namespace pelmo {

constexpr int kSlotCount = 8;
constexpr int kPoolSize = 8;
constexpr int32_t STOP_SIGNAL = 9876;
constexpr int32_t MODE_UPGRADE = 8;
constexpr int32_t MODE_GET_VERSION = 9;
constexpr uint32_t kInfoBlockLen = 4096;

struct VComSlot {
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
};

struct HandlePoolEntry {
    SharedText strCuRef;
    std::atomic<int32_t> nDlHandle{0};
    std::atomic<int32_t> nState{0};  // 0 free or stale, 1 loading, 2 loaded
    SharedText strScatter;
    SharedText strAvailableVer;
    SharedText strDbRecord;
    SharedText strFurther[5];
    SharedText strTag;
    // Image names of the loaded set, written by the loading lane while the
    // entry is in state 1: the information-block update and the NCK record
    // of every lane that uses the entry take them from here.
    SharedText strAndroid;
    SharedText strCustpack;
    SharedText strSecRO;
    SharedText strSecROName;
    SharedText strLogo;
};

extern VComSlot g_VComX[kSlotCount];
extern std::atomic<uint16_t> g_VComPortArray[kSlotCount];
extern std::atomic<uint16_t> g_nPortCount;
extern std::atomic<uint16_t> g_nPortCountSeen;
extern std::atomic<uint16_t> g_HsPortArray[kSlotCount];
extern HandlePoolEntry g_HandlePool[kPoolSize];
extern std::atomic<bool> g_bFirstPoolUse;
extern std::atomic<bool> g_bHsSearchBusy;
extern std::atomic<bool> g_bFreezeElapsed;

extern std::mutex g_lockHandlePool;
extern std::mutex g_lockHsPort;
extern std::mutex g_lockInet;
extern std::mutex g_lockNck;
extern std::mutex g_lockNckUpload;

// Flash-library handles of the process.
extern FtlConnection g_hConnection[kSlotCount];
extern FtlAuthHandle g_hAuth[kSlotCount];
extern FtlReadbackHandle g_hReadback[kSlotCount];
extern FtlDownloadHandle g_hDownload[kSlotCount];
extern FtlDaHandle g_hDA;
extern FtlDaHandle g_hDA6589;

}  // namespace pelmo
