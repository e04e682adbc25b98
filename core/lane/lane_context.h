// The working values of one download lane: the argument records it hands
// to the flash library and what it learnt about the handset. Owned by the
// lane's thread and discarded when the lane ends; no other thread reads it.
#pragma once

#include <cstdint>
#include <string>

#include "core/lane/slot_table.h"
#include "core/platform_api/flash_library.h"
#include "core/platform_api/upgrade_history.h"

namespace pelmo {

// Bytes of the information block that the lane works on and writes back.
constexpr uint32_t kInfoCopyLen = 1054;
// The block 2 MiB behind the information block (rooting check only).
constexpr uint32_t kSecondBlockLen = 512;
constexpr uint64_t kSecondBlockOffset = 0x200000;
// Bytes read from the start of each region by the image check.
constexpr uint32_t kMarkerProbeLen = 512;

// What identifies the lane's handset, kept from the connect to the lane's
// end whatever port the handset is on.
struct HandsetIdentity {
    // USB location of the arrival port (docs/devices.md); empty when the
    // device source gives none, and the lane then takes the serialised
    // high-speed search.
    std::string strLocation;
    // USB serial number of the arrival port; empty when it has none.
    std::string strSerial;
    // Read right after the connect; compared on the high-speed port.
    uint8_t chipId[kChipIdLength] = {};
    bool bChipId = false;
};

// Region order of the image check's probes.
enum MarkerProbe { kProbeUboot, kProbeBootimg, kProbeAndroid, kProbeMbr, kProbeCount };

struct LaneContext {
    LaneContext() = default;
    // Its records point back at it (pContext): it stays where it was made.
    LaneContext(const LaneContext&) = delete;
    LaneContext& operator=(const LaneContext&) = delete;

    int n = 0;
    // The row this run serves: its handles, ports, status and progress.
    Lane& Row() const { return LaneAt(n); }
    // The row's product record (Lane::Product).
    const ProductRecord& Product() const { return Row().Product(); }
    int32_t nMode = 0;
    uint16_t nComPort = 0;

    // The records handed to the flash library; each carries this context
    // as its pContext, through which the callbacks reach the lane.
    ConnectArg connectArg;
    ConnectResult connectResult;
    DownloadArg downloadArg;
    RebootArg rebootArg;
    ReadbackArg readbackArg;
    uint8_t nReadbackResult = 0;
    // The customer code the security challenge hands the SLA library
    // (the product's code + 0x10000).
    uint32_t nSlaCustomer = 0;

    std::string strImei;
    std::string strVersionKey;
    std::string strModelPrefix;
    std::string strHandsetInfo;
    std::string strPtm;
    std::string strDateCode;

    uint8_t infoCopy[kInfoCopyLen] = {};
    // Registered in the readback list by the readback preparation, so it
    // lives as long as the lane.
    uint8_t secondBlock[kSecondBlockLen] = {};
    uint8_t markerProbes[kProbeCount][kMarkerProbeLen] = {};

    // Set when a built-in substitution replaced the handset's reference;
    // strSubstitutedCuRef is then written back into the information block.
    bool bSubstituted = false;
    std::string strSubstitutedCuRef;
    // Set when the user agreed to go on with a rooted handset.
    bool bRooted = false;

    // The download handle of the lane's pool entry, once LoadImageSet found
    // or loaded one.
    FtlDownloadHandle hDownload = nullptr;
    int32_t nDlHandle = -1;

    HandsetIdentity identity;

    // The handset's identity as the lane knows it so far. Lane thread only
    // (the lane context is the lane's own); for the journal and the reports.
    const std::string& Location() const { return identity.strLocation; }
    const std::string& UsbSerial() const { return identity.strSerial; }
    bool HasChipId() const { return identity.bChipId; }
    // 32 upper-case hexadecimal digits; empty until the chip id is read.
    std::string ChipIdText() const;
    // The IMEI once ReadIdentity has read it; empty before.
    const std::string& Imei() const { return strImei; }

    // Which try on this handset the lane is (1 first; RetryBeforeWrite) and
    // the furthest stage it reached, journal or not.
    int32_t nTry = 1;
    LaneStage eReached = LaneStage::kStart;

    // The attempt as the upgrade journal holds it; bJournaled once its
    // first row is stored (nothing more is written otherwise).
    AttemptRecord journal;
    bool bJournaled = false;
};

// A line of the debug log (dropped while the log is off). printf format.
void LaneLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelmo
