// The connect stage of a lane and the loaders of the authentication and DA
// files that the connect needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/lane/product_table.h"
#include "core/platform_api/flash_library.h"

namespace pelmo {

// 2 when the product's storage kind is not 1 or its platform is "Quenlit",
// "QuenlitEdge" or "Tindle"; 0 otherwise.
int ConnectStorageCode(const ProductRecord& product);

// Up to five connect attempts, 100 ms apart, on the lane's thread. 0 when
// connected (*connection set by the library), else the status of the last
// attempt.
int ConnectToBootRom(uint8_t comPort, const ConnectArg* arg, ConnectResult* result,
                     const std::atomic<int32_t>* stopFlag, FtlConnection* connection, int n);

struct LaneContext;

// Notes where the lane's handset is plugged while it is on lane.nComPort,
// so that its high-speed port is found at the same place: the USB location
// and serial of that arrival port go into lane.identity (left empty when the
// source gives none). Lane thread.
void NoteHandsetLocation(LaneContext& lane);

// Reads the chip id of the connected handset into lane.identity, for the
// check on the high-speed port. 0, or the library's status. Lane thread.
int ReadConnectedChipId(LaneContext& lane);

// Loads slot s's authentication file (the settings file's folder followed
// by the product's strAuthFile) into LaneAt(s).hAuth. UI thread. True when
// loaded; a failure other than "busy" (5005) shows a message box.
bool LoadAuthFile(int s);

// Loads a DA file into `da`. UI thread. True when loaded; a failure other
// than "busy" (5005) shows a message box.
bool LoadDaFile(FtlDaHandle da, const std::string& path, bool a, bool b);

}  // namespace pelmo
