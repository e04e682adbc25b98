// Identification of the connected handset and the checks that decide
// whether the lane may write to it: readback preparation, battery, the
// information block (versions, commercial reference, rooting), the identity
// block (IMEI), the model, the commercial-reference change and the IMEI
// authorization. Every stage runs on the lane's thread and returns 0 or a
// status code.
#pragma once

#include <cstdint>
#include <string>

#include "core/formats/handset_blocks.h"
#include "core/messages/shared_text.h"

namespace pelmo {

struct LaneContext;

// The server's authorization file of this run, read under g_lockInet.
extern std::string g_strImeiAuthText;
extern bool g_bImeiAuthFetched;

int PrepareReadback(LaneContext& lane);
int CheckBattery(LaneContext& lane);
// Information block, versions, commercial reference; in Upgrade also the
// substitutions and the rooting question; in Get Version with extended
// info the PTM and date code.
int ReadHandset(LaneContext& lane);
int ReadIdentity(LaneContext& lane);
int CheckModel(LaneContext& lane);
int ChangeCuRef(LaneContext& lane);
int AuthorizeImei(LaneContext& lane);
// The handset-info text of Get Version.
void BuildHandsetInfo(LaneContext& lane);

}  // namespace pelmo
