#include "core/stages/connect.h"

#include <cstdio>
#include <cstring>

#include "core/lane/lane_context.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/platform.h"
#include "core/ports/bench_positions.h"
#include "core/ports/com_port_search.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr int kConnectAttempts = 5;
constexpr int64_t kConnectPauseMs = 100;
constexpr int kStatusNotDaFile = 5002;
constexpr int kStatusHandleBusy = 5005;

void LogLine(const std::string& line) {
    if (EbootLibrary* eboot = ThePlatform().eboot) eboot->EbootLogLine(line.c_str());
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

}  // namespace

int ConnectStorageCode(const ProductRecord& product) {
    const char* platform = product.strPlatform != nullptr ? product.strPlatform : "";
    if (product.nStorageKind != 1 || std::strcmp(platform, "Quenlit") == 0 ||
        std::strcmp(platform, "QuenlitEdge") == 0 || std::strcmp(platform, "Tindle") == 0) {
        return 2;
    }
    return 0;
}

int ConnectToBootRom(uint8_t comPort, const ConnectArg* arg, ConnectResult* result,
                     const std::atomic<int32_t>* stopFlag, FtlConnection* connection, int n) {
    const int storageCode = ConnectStorageCode(LaneAt(n).Product());
    int status = 0;
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        status = ThePlatform().flash->FTL_ConnectTarget(comPort, arg, result, 0, stopFlag,
                                                        connection, storageCode);
        if (status == 0) return 0;
        char line[64];
        std::snprintf(line, sizeof(line), "The %d times to connect", attempt + 1);
        LogLine(line);
        ThePlatform().clock->SleepMs(kConnectPauseMs);
    }
    return status;
}

void NoteHandsetLocation(LaneContext& lane) {
    HandsetIdentity& id = lane.identity;
    if (FindArrivalPortLocation(lane.n, lane.nComPort, &id.strLocation, &id.strSerial)) {
        LaneLog("Com %d is at USB location %s", lane.nComPort, id.strLocation.c_str());
    }
    NoteSlotLocation(lane.Row(), id.strLocation);
    const SlotPlace place = lane.Row().place.Get();
    if (place.bShown) LaneLog("Com %d is at %s", lane.nComPort, PlaceText(place).c_str());
}

int ReadConnectedChipId(LaneContext& lane) {
    HandsetIdentity& id = lane.identity;
    id.bChipId = false;
    int status =
        ThePlatform().flash->FTL_ReadChipId(lane.Row().hConnection, id.chipId, kChipIdLength);
    if (status != 0) return status;
    id.bChipId = true;
    return 0;
}

bool LoadAuthFile(int s) {
    if (!TheSlots().Holds(s)) return false;
    const std::string& settings = g_strSettingsFile;
    size_t slash = settings.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : settings.substr(0, slash);
    const char* authFile = LaneAt(s).Product().strAuthFile;
    std::string path = folder + (authFile != nullptr ? authFile : "");

    int status = ThePlatform().flash->FTL_LoadAuthFile(LaneAt(s).hAuth, path.c_str());
    if (status == 0) {
        LaneAt(s).strStatus.Set("Ready.");
        return true;
    }
    if (status != kStatusHandleBusy) {
        ThePlatform().prompt->MessageBox("Load Authentication file " + Quoted(path) + " fail!",
                                         PromptIcon::None);
    }
    return false;
}

bool LoadDaFile(FtlDaHandle da, const std::string& path, bool a, bool b) {
    int status = ThePlatform().flash->FTL_LoadDAFile(da, path.c_str(), a ? 0 : 1, b ? 1 : 0);
    if (status == 0) return true;
    if (status == kStatusNotDaFile) {
        ThePlatform().prompt->MessageBox(Quoted(path) + " is not a valid DA format!",
                                         PromptIcon::None);
    } else if (status != kStatusHandleBusy) {
        ThePlatform().prompt->MessageBox("Load DA file " + Quoted(path) + " fail!",
                                         PromptIcon::None);
    }
    return false;
}

}  // namespace pelmo
