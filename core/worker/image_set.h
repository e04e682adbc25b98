// The image set of an Upgrade lane: the download-handle pool entry for the
// handset's commercial reference, the local package (CommercialDB.cfg and
// the images under bin/data/), the loading of the download handle region by
// region, and the image check before anything is written.
//
// Threads: everything here runs on the calling lane's thread. Pool states
// change under g_lockHandlePool; waiting lanes read them without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/page/slot_table.h"
#include "core/platform_api/flash_library.h"
#include "core/worker/image_letters.h"

namespace pelmo {

struct LaneContext;

// Seconds a lane waits for another lane's loading before it gives up.
constexpr int kPoolWaitPolls = 3601;

// True when the record line `pattern` matches the commercial reference;
// "[label=set]" matches one character of the set.
bool MatchCuRefPattern(std::string_view pattern, std::string_view cuRef);

// What the walk of CommercialDB.cfg found for one commercial reference.
struct PackageListing {
    bool bRecordFound = false;
    std::string strDbRecord;             // the matching record line
    bool bPackageFound = false;          // the tenth line after the record was read
    std::string strPackageToken;         // its text before the first ";"
    std::vector<std::string> fileLines;  // the accepted file list, in order
};

// Walks the configuration text line by line (states 0..4): the record line
// of `cuRef`, the package line ten lines below it, and the file list that
// follows the first line beginning with the package token and a count of
// 1 to 30. The walk ends at an empty line or where no "\n" follows.
PackageListing WalkCommercialDb(std::string_view text, std::string_view cuRef);

// The file name of a file-list line: the text before its first ";", without
// a "\r" that a CRLF-edited package leaves at its end.
std::string FileListName(std::string_view line);
// The version part of a C or X file name: its four characters at position 4.
std::string VersionPartOfName(const std::string& name);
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

// Fills the readback record of lane n for rb and resets the items' second
// parameter. The first non-zero library status, else 0.
int PrepareReadbackRecord(FtlReadbackHandle rb, ReadbackArg* record, uint8_t* result, int n);

// Reads the first 512 bytes of the UBOOT, BOOTIMG, ANDROID and MBR regions
// of the lane's download handle from the handset: 0 when the rooting marker
// sits where an unmodified image has it, 1 when it is missing, else the
// library status.
int CheckImageMarkers(LaneContext& lane);

}  // namespace pelmo
