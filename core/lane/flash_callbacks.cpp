#include "core/lane/flash_callbacks.h"

#include <cstdarg>
#include <cstdio>

#include "core/lane/lane_context.h"
#include "core/lane/lane_figures.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/platform_api/sla_library.h"

namespace pelmo {

namespace {

// The lane of a record's context; null for none, or for a lane no slot has.
LaneContext* LaneOf(void* context) {
    LaneContext* lane = static_cast<LaneContext*>(context);
    return lane != nullptr && TheSlots().Holds(lane->n) ? lane : nullptr;
}

// The row of that lane.
Lane* RowOf(void* context) {
    LaneContext* lane = LaneOf(context);
    return lane != nullptr ? &lane->Row() : nullptr;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int len = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (len < 0) return std::string();
    return std::string(text, len < static_cast<int>(sizeof text) ? len : sizeof text - 1);
}

// "<done> / <total>" part of the progress texts.
std::string Sizes(const char* format, uint32_t done, uint32_t total) {
    return Format(format, FormatByteSize(done).c_str(), FormatByteSize(total).c_str());
}

int SetStatus(void* context, const char* text) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set(text);
    return 0;
}

}  // namespace

std::string FormatByteSize(uint32_t count) {
    struct Unit {
        uint32_t nBytes;
        float fScale;
        const char* strWhole;
        const char* strFraction;
    };
    static constexpr Unit kUnits[] = {
        {1u << 30, 0x1p-30f, "%uGB", "%.2fGB"},
        {1u << 20, 0x1p-20f, "%uMB", "%.2fMB"},
        {1u << 10, 0x1p-10f, "%ukB", "%.2fkB"},
    };
    for (const Unit& unit : kUnits) {
        if (count < unit.nBytes) continue;
        if (count % unit.nBytes == 0) return Format(unit.strWhole, count / unit.nBytes);
        float scaled = static_cast<float>(count) * unit.fScale;
        return Format(unit.strFraction, static_cast<double>(scaled));
    }
    return Format("%uB", count);
}

int OnSlaChallenge(void* context, const uint8_t* challenge, uint32_t challengeLen, uint8_t** answer,
                   uint32_t* answerLen) {
    LaneContext* lane = LaneOf(context);
    if (!lane) return kCallbackRefused;
    Lane* slot = &lane->Row();
    slot->strStatus.Set("Start connecting...");
    slot->nProgress.store(kProgressConnecting);
    slot->nStep.store(kStepConnected);
    slot->bStepDirty.store(1);
    SlaLibrary* sla = ThePlatform().sla;
    if (!sla) return kCallbackRefused;
    return sla->SlaEntry1(lane->nSlaCustomer, challenge, challengeLen, answer, answerLen);
}

int SlaChallengeEnd(void* context, uint8_t* answer) {
    LaneContext* lane = LaneOf(context);
    SlaLibrary* sla = ThePlatform().sla;
    if (!lane || !sla) return kCallbackRefused;
    return sla->SlaEntry2(lane->nSlaCustomer, answer);
}

int OnDaDownloadInit(void* context) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set("Download DA initializing!");
    slot->nProgress.store(kProgressConnecting);
    return 0;
}

int OnDaDownloadProgress(void* context, uint8_t percent, uint32_t sentBytes, uint32_t totalBytes) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set(Sizes("Download DA now...%s / %s.", sentBytes, totalBytes));
    // In an upgrade the DA fills only the first percents of the bar.
    if (slot->nMode.load() == MODE_UPGRADE)
        slot->nProgress.store(kProgressConnecting +
                              static_cast<int32_t>(percent * (kProgressDaSpan / 100.0)));
    else
        slot->nProgress.store(percent);
    return 0;
}

int OnBromStage(void* context, uint32_t, uint32_t) {
    return SetStatus(context, "Flash in brom stage!");
}

int OnPreProcess(void* context) {
    return SetStatus(context,
                     "Proceed 1st time download pre-process ... it takes about 15 seconds!");
}

int OnReadbackInit(void* context, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->nProgress.store(kProgressStart);
    return 0;
}

int OnReadbackProgress(void* context, uint8_t percent, uint32_t, uint32_t) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->nProgress.store(percent);
    return 0;
}

int OnFormatInit(void* context, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set("Format initializing...");
    slot->nProgress.store(kProgressFormatStart);
    return 0;
}

int OnFormatProgress(void* context, uint8_t percent) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set(Format("Formatting now...finished %d%%.", percent));
    slot->nProgress.store(percent);
    return 0;
}

int OnFlashDownloadInit(void* context) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set("Download flash initializing!");
    slot->nProgress.store(kProgressFlashStart);
    return 0;
}

int OnFlashDownloadProgress(void* context, uint8_t percent, uint32_t sentBytes,
                            uint32_t totalBytes) {
    LaneContext* lane = LaneOf(context);
    if (!lane) return kCallbackRefused;
    Lane* slot = &lane->Row();
    uint16_t hsPort = slot->nHsPort.load();
    std::string sizes = Sizes("%s / %s.", sentBytes, totalBytes);
    if (hsPort != 0)
        slot->strStatus.Set(
            Format("at high speed com %d Download flash now...%s", hsPort, sizes.c_str()));
    else
        slot->strStatus.Set("Download flash now..." + sizes);
    slot->nProgress.store(
        static_cast<int32_t>(percent * (kProgressFlashSpan / 100.0) + kProgressFlashBase));
    NoteDownloadProgress(*slot, sentBytes, totalBytes);
    return 0;
}

int OnBootloaderDownloadInit(void* context) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set("Download bloader initializing!");
    slot->nProgress.store(kProgressFlashStart);
    return 0;
}

int OnBootloaderDownloadProgress(void* context, uint8_t, uint32_t sentBytes, uint32_t totalBytes) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set(Sizes("Download bloader now...%s / %s.", sentBytes, totalBytes));
    slot->nProgress.store(kProgressFlashBase);
    return 0;
}

int OnChecksumInit(void* context, const char* regionName) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set(std::string(regionName ? regionName : "") + " checksum is executing ...");
    return 0;
}

int OnChecksumProgress(void* context, uint8_t, uint32_t doneBytes, uint32_t totalBytes) {
    Lane* slot = RowOf(context);
    if (!slot) return kCallbackRefused;
    slot->strStatus.Set(Sizes("making checksum...%s / %s.", doneBytes, totalBytes));
    return 0;
}

int OnPostProcess(void* context) {
    return SetStatus(context,
                     "Proceed 1st time download post-process ... it takes about 15 seconds!");
}

}  // namespace pelmo
