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

// The customer code every fake lane hands the signer.
constexpr uint32_t kSlaCustomer = 4 + 0x10000;

// The recorder a record's context points at.
LaneRecord& Of(void* context) {
    return *static_cast<LaneRecord*>(context);
}

void Record(std::vector<Progress>& list, LaneRecord& lane, uint8_t p, uint32_t d, uint32_t t) {
    std::lock_guard lock(lane.mutex);
    list.push_back({p, d, t});
}

int OnBromStage(void* context, uint32_t, uint32_t) {
    Of(context).Add("brom");
    return 0;
}
int OnSlaChallenge(void* context, const uint8_t* c, uint32_t len, uint8_t** answer,
                   uint32_t* answerLen) {
    LaneRecord& lane = Of(context);
    lane.Add("sla");
    lane.slaContext = context;
    if (lane.duringChallenge) lane.duringChallenge();
    std::function<int(uint32_t, const uint8_t*, uint32_t, uint8_t**, uint32_t*)> sign;
    {
        std::lock_guard lock(g_signerMutex);
        sign = g_sign;
    }
    return sign(kSlaCustomer, c, len, answer, answerLen);
}
int OnSlaChallengeEnd(void*, uint8_t* answer) {
    std::function<int(uint32_t, uint8_t*)> release;
    {
        std::lock_guard lock(g_signerMutex);
        release = g_release;
    }
    return release(kSlaCustomer, answer);
}
int OnDaInit(void* context) {
    Of(context).Add("da-init");
    return 0;
}
int OnDaProgress(void* context, uint8_t p, uint32_t d, uint32_t t) {
    Record(Of(context).da, Of(context), p, d, t);
    return 0;
}
int OnPreProcess(void* context) {
    Of(context).Add("pre-process");
    return 0;
}
int OnFlashInit(void* context) {
    Of(context).Add("flash-init");
    return 0;
}
int OnFlashProgress(void* context, uint8_t p, uint32_t d, uint32_t t) {
    Record(Of(context).flash, Of(context), p, d, t);
    return 0;
}
int OnBootloaderInit(void* context) {
    Of(context).Add("bootloader-init");
    return 0;
}
int OnBootloaderProgress(void* context, uint8_t p, uint32_t d, uint32_t t) {
    Record(Of(context).bootloader, Of(context), p, d, t);
    return 0;
}
int OnPostProcess(void* context) {
    Of(context).Add("post-process");
    return 0;
}
int OnChecksumInit(void* context, const char* name) {
    Of(context).Add(std::string("checksum ") + name);
    return 0;
}
int OnChecksumProgress(void* context, uint8_t p, uint32_t d, uint32_t t) {
    Record(Of(context).checksum, Of(context), p, d, t);
    return 0;
}
int OnReadbackInit(void* context, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    Of(context).Add("readback-init");
    return 0;
}
int OnReadbackProgress(void* context, uint8_t p, uint32_t d, uint32_t t) {
    Record(Of(context).readback, Of(context), p, d, t);
    return 0;
}
int OnFormatInit(void* context, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    Of(context).Add("format-init");
    return 0;
}
int OnFormatProgress(void* context, uint8_t p) {
    LaneRecord& lane = Of(context);
    std::lock_guard lock(lane.mutex);
    lane.format.push_back(p);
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
    arg.pContext = &Lane(n);
    arg.nBromTimeoutA = arg.nBromTimeoutB = arg.nBromTimeoutC = 0x0FFFFFFF;
    arg.nBromSyncCharA = arg.nBromSyncCharB = 0xFE;
    arg.nBromStartCmdRetryCount = bromRetries;
    arg.pfnBromStage = OnBromStage;
    arg.hAuth = auth;
    arg.pfnSlaChallenge = OnSlaChallenge;
    arg.pfnSlaChallengeEnd = OnSlaChallengeEnd;
    arg.hDA = da;
    arg.pfnDaDownloadInit = OnDaInit;
    arg.pfnDaDownloadProgress = OnDaProgress;
    arg.nDaBaudIndex = 80;
    arg.pfnPreProcess = OnPreProcess;
    arg.nDaOption = 8;
    return arg;
}

DownloadArg MakeDownloadArg(uint32_t n, FtlDownloadHandle dl) {
    DownloadArg arg;
    arg.pContext = &Lane(n);
    arg.hDownload = dl;
    arg.pfnFlashDownloadInit = OnFlashInit;
    arg.pfnFlashDownloadProgress = OnFlashProgress;
    arg.pfnBootloaderDownloadInit = OnBootloaderInit;
    arg.pfnBootloaderDownloadProgress = OnBootloaderProgress;
    arg.pfnPostProcess = OnPostProcess;
    arg.pfnChecksumInit = OnChecksumInit;
    arg.pfnChecksumProgress = OnChecksumProgress;
    return arg;
}

ReadbackArg MakeReadbackArg(uint32_t n, FtlReadbackHandle rb) {
    ReadbackArg arg;
    arg.pContext = &Lane(n);
    arg.hReadback = rb;
    arg.pfnReadbackInit = OnReadbackInit;
    arg.pfnReadbackProgress = OnReadbackProgress;
    return arg;
}

FormatArg MakeFormatArg(uint32_t n, uint64_t begin, uint64_t length) {
    FormatArg arg;
    arg.pContext = &Lane(n);
    arg.nOption = 2;
    arg.nBeginAddr = begin;
    arg.nLength = length;
    arg.pfnFormatInit = OnFormatInit;
    arg.pfnFormatProgress = OnFormatProgress;
    return arg;
}

}  // namespace pelmo::flashlib::testing
