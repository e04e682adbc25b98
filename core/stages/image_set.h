// The image set of an Upgrade lane: the download-handle pool entry for the
// handset's commercial reference, the local package (CommercialDB.cfg and
// the images under bin/data/), the loading of the download handle region by
// region, and the image check before anything is written.
//
// Threads: everything here runs on the calling lane's thread; the pool's
// states change only through ImageSetPool (core/pool/image_set_pool.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/commercial_db.h"
#include "core/formats/image_letters.h"
#include "core/lane/slot_table.h"
#include "core/platform_api/flash_library.h"

namespace pelmo {

struct LaneContext;

// Polls of a second each (ended early once the entry's state changes) a lane
// waits for another lane's loading before it gives up.
constexpr int kPoolWaitPolls = 3601;

// "<root>bin/configuration/CommercialDB.cfg".
std::string CommercialDbPath();
// "<root>bin/data/<name>".
std::string PackageDataPath(const std::string& name);

// Get Version without FOTA: sets the slot's strAvailableVer, strScatter and
// strCfgFile from the local package; nothing is loaded. 0 or 10043.
int LookUpLocalVersion(int n);

// Upgrade stage: gives the lane a pool entry whose download handle holds
// the image set of its commercial reference (loading it when no lane has),
// then runs the image check. 0 with lane.hDownload set, or a status code.
int LoadImageSet(LaneContext& lane);

// Pool index for lane n when no entry holds its reference (see the lane).
int FindFreeHandle(int n);

// The download's report of a written region (FtlRegionWrittenCallback): a
// region whose file a lane checked against the package's manifest must
// hold the listed bytes, else the lane stops with the image's refusal
// (4038 and the region's loading failure text) before anything more is
// written. Lane thread.
// `context` is the lane's LaneContext, as the download record carries it.
int OnRegionWritten(void* context, const char* regionName, const char* file, const uint8_t* sha256);

// Fills the lane's readback record for its row's readback handle and resets
// the items' second parameter. The first non-zero library status, else 0.
int PrepareReadbackRecord(LaneContext& lane);

// Reads the first 512 bytes of the UBOOT, BOOTIMG, ANDROID and MBR regions
// of the lane's download handle from the handset: 0 when the rooting marker
// sits where an unmodified image has it, 1 when it is missing, else the
// library status.
int CheckImageMarkers(LaneContext& lane);

}  // namespace pelmo
