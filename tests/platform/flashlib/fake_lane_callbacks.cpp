/*
 * Supplies the callbacks that the flash library calls during a connection, download, readback or
 * format, and notes the calls in a record for each lane. The Make functions fill the argument
 * structs with these callbacks and the lane index, which the library hands back, so that a plain
 * function can find its record through Lane. Security challenges are passed on to the functions
 * given to SetSigner, which must be set before a connection reaches that step. Events and progress
 * are added under the mutex of their lane.
 */
#include "fake_lane_callbacks.h"

namespace pelmo::flashlib::testing {
namespace {

// Global because the callbacks are plain functions with just an integer to identify their lane.
// The records outlive a single test, so they have to be cleared between tests.
std::array<LaneRecord, kLanes> g_lanes;
// Guards g_sign and g_release, which all lanes share.
std::mutex g_signerMutex;
std::function<int(uint32_t, const uint8_t*, uint32_t, uint8_t**, uint32_t*)> g_sign;
std::function<int(uint32_t, uint8_t*)> g_release;

// The list must belong to lane n, since it is that lane's mutex that protects it.
void Record(std::vector<Progress>& list, uint32_t n, uint8_t p, uint32_t d, uint32_t t) {
    std::lock_guard lock(Lane(n).mutex);
    list.push_back({p, d, t});
}

int OnBromStage(uint32_t, uint32_t, uint32_t n) {
    Lane(n).Add("brom");
    return 0;
}
int OnSlaChallenge(uint32_t arg, const uint8_t* c, uint32_t len, uint8_t** answer,
                   uint32_t* answerLen) {
    // The lane sits in the top byte and the signer's own argument in the lower 24 bits, as packed
    // by MakeConnectArg. For lane 3 the value is 0x03010004, which gives lane 3 here and 0x010004
    // for the signer.
    uint32_t n = arg >> 24;
    Lane(n).Add("sla");
    Lane(n).slaArg = arg;
    // Called with no lock held, so the hook may use the lane's record itself without a deadlock.
    if (Lane(n).duringChallenge) Lane(n).duringChallenge();
    std::function<int(uint32_t, const uint8_t*, uint32_t, uint8_t**, uint32_t*)> sign;
    {
        // The function is copied under the lock and called after it is released. Lanes can then
        // sign at the same time, and a slow signer does not hold up the others.
        std::lock_guard lock(g_signerMutex);
        sign = g_sign;
    }
    return sign(arg & 0xFFFFFF, c, len, answer, answerLen);
}
int OnSlaChallengeEnd(uint32_t arg, uint8_t* answer) {
    std::function<int(uint32_t, uint8_t*)> release;
    {
        std::lock_guard lock(g_signerMutex);
        release = g_release;
    }
    // The argument is passed on without a mask because MakeConnectArg leaves the lane out of it.
    // The release function so receives 0x010004, the same value the signer got.
    return release(arg, answer);
}
int OnDaInit(uint32_t n) {
    Lane(n).Add("da-init");
    return 0;
}
int OnDaProgress(uint8_t p, uint32_t d, uint32_t t, uint32_t n) {
    Record(Lane(n).da, n, p, d, t);
    return 0;
}
int OnPreProcess(uint32_t n) {
    Lane(n).Add("pre-process");
    return 0;
}
int OnFlashInit(uint32_t n) {
    Lane(n).Add("flash-init");
    return 0;
}
int OnFlashProgress(uint8_t p, uint32_t d, uint32_t t, uint32_t n) {
    Record(Lane(n).flash, n, p, d, t);
    return 0;
}
int OnBootloaderInit(uint32_t n) {
    Lane(n).Add("bootloader-init");
    return 0;
}
int OnBootloaderProgress(uint8_t p, uint32_t d, uint32_t t, uint32_t n) {
    Record(Lane(n).bootloader, n, p, d, t);
    return 0;
}
int OnPostProcess(uint32_t n) {
    Lane(n).Add("post-process");
    return 0;
}
int OnChecksumInit(uint32_t n, const char* name) {
    Lane(n).Add(std::string("checksum ") + name);
    return 0;
}
int OnChecksumProgress(uint8_t p, uint32_t d, uint32_t t, uint32_t n) {
    Record(Lane(n).checksum, n, p, d, t);
    return 0;
}
int OnReadbackInit(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t n) {
    Lane(n).Add("readback-init");
    return 0;
}
int OnReadbackProgress(uint8_t p, uint32_t d, uint32_t t, uint32_t n) {
    Record(Lane(n).readback, n, p, d, t);
    return 0;
}
int OnFormatInit(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t n) {
    Lane(n).Add("format-init");
    return 0;
}
// Format progress is a bare percentage without byte counts, so it does not fit Record and takes
// the lock itself.
int OnFormatProgress(uint8_t p, uint32_t n) {
    std::lock_guard lock(Lane(n).mutex);
    Lane(n).format.push_back(p);
    return 0;
}

}  // namespace

// at() throws for a lane of kLanes or more, so a wrong user argument does not touch foreign
// memory.
LaneRecord& Lane(uint32_t n) {
    return g_lanes.at(n);
}

// Both are replaced under one lock, so they change as a pair. Whatever they capture has to outlive
// the last challenge.
void SetSigner(std::function<int(uint32_t, const uint8_t*, uint32_t, uint8_t**, uint32_t*)> sign,
               std::function<int(uint32_t, uint8_t*)> release) {
    std::lock_guard lock(g_signerMutex);
    g_sign = std::move(sign);
    g_release = std::move(release);
}

ConnectArg MakeConnectArg(uint32_t n, FtlDaHandle da, FtlAuthHandle auth, uint32_t bromRetries) {
    ConnectArg arg;
    arg.nBromTimeoutA = arg.nBromTimeoutB = arg.nBromTimeoutC = 0x0FFFFFFF;
    arg.nBromSyncCharA = arg.nBromSyncCharB = 0xFE;
    arg.nBromStartCmdRetryCount = bromRetries;
    arg.pfnBromStage = OnBromStage;
    arg.nBromStageArg = n;
    arg.hAuth = auth;
    arg.pfnSlaChallenge = OnSlaChallenge;
    // The addition leaves the top byte to the lane, because 4 + 0x10000 fits into the lower 24
    // bits.
    arg.nSlaChallengeArg = (n << 24) + 4 + 0x10000;
    arg.pfnSlaChallengeEnd = OnSlaChallengeEnd;
    arg.nSlaChallengeEndArg = 4 + 0x10000;
    arg.hDA = da;
    arg.pfnDaDownloadInit = OnDaInit;
    arg.nDaDownloadInitArg = n;
    arg.pfnDaDownloadProgress = OnDaProgress;
    arg.nDaDownloadProgressArg = n;
    arg.nDaBaudIndex = 80;
    arg.pfnPreProcess = OnPreProcess;
    arg.nPreProcessArg = n;
    arg.nDaOption = 8;
    return arg;
}

DownloadArg MakeDownloadArg(uint32_t n, FtlDownloadHandle dl) {
    DownloadArg arg;
    // Fields not set here keep the defaults of DownloadArg.
    arg.hDownload = dl;
    arg.pfnFlashDownloadInit = OnFlashInit;
    arg.nFlashDownloadInitArg = n;
    arg.pfnFlashDownloadProgress = OnFlashProgress;
    arg.nFlashDownloadProgressArg = n;
    arg.pfnBootloaderDownloadInit = OnBootloaderInit;
    arg.nBootloaderDownloadInitArg = n;
    arg.pfnBootloaderDownloadProgress = OnBootloaderProgress;
    arg.nBootloaderDownloadProgressArg = n;
    arg.pfnPostProcess = OnPostProcess;
    arg.nPostProcessArg = n;
    arg.pfnChecksumInit = OnChecksumInit;
    arg.nChecksumInitArg = n;
    arg.pfnChecksumProgress = OnChecksumProgress;
    arg.nChecksumProgressArg = n;
    return arg;
}

ReadbackArg MakeReadbackArg(uint32_t n, FtlReadbackHandle rb) {
    ReadbackArg arg;
    arg.hReadback = rb;
    arg.pfnReadbackInit = OnReadbackInit;
    arg.nReadbackInitArg = n;
    arg.pfnReadbackProgress = OnReadbackProgress;
    arg.nReadbackProgressArg = n;
    return arg;
}

FormatArg MakeFormatArg(uint32_t n, uint64_t begin, uint64_t length) {
    FormatArg arg;
    arg.nOption = 2;
    arg.nBeginAddr = begin;
    arg.nLength = length;
    arg.pfnFormatInit = OnFormatInit;
    arg.nFormatInitArg = n;
    arg.pfnFormatProgress = OnFormatProgress;
    arg.nFormatProgressArg = n;
    return arg;
}

}  // namespace pelmo::flashlib::testing
