/*
 * Turns a numeric status code into a fixed English sentence. The texts sit in one constant table
 * ordered by code, and the lookup is a binary search over it, so the order is a condition for
 * correct answers and not a matter of style. A check evaluated at build time guards that order.
 * Nothing here is written at run time, which is why the lookup needs no lock. A code without an
 * entry gives null, and the caller has to be ready for that.
 */
#include "platform/flashlib/status_text.h"

#include <algorithm>
#include <iterator>

namespace pelmo::flashlib {

namespace {

// One row of the table. A new row belongs at the place its code gives it, not at the end of the
// list or wherever its subject seems to fit: a code between 2021 and 2023, for example, goes
// between those two rows. The group headings in the table follow the thousands of the codes, so a
// row in code order also lands under the right heading.
struct CodeText {
    // The sort key; it has the type of the lookup's parameter, so the comparisons involve no
    // conversion of sign or width.
    int32_t code;
    // Points at a string literal and owns nothing. The lookup hands this pointer out as it is, so
    // a text must stay a literal or have static storage as well, or callers would be left with a
    // dangling pointer.
    const char* text;
};

// clang-format off
constexpr CodeText kTexts[] = {
    // Call arguments, serial device, chip and file versions.
    {1000, "Flash library call failed for an unspecified reason."},
    {1001, "Operation not supported by this flash library."},
    {1006, "Invalid or destroyed handle passed to the flash library."},
    {1007, "Invalid field in a record passed to the flash library."},
    {1015, "Serial device could not be set to raw mode at the requested speed."},
    {1016, "Read or write on the serial device failed."},
    {1019, "Chip name given with the scatter file is not supported."},
    {1031, "Link frame arrived with a wrong checksum."},
    {1034, "Image file carries a version this library does not support."},
    {1035, "Serial device vanished while the link was open."},
    {1043, "Operation abandoned on a stop request."},
    // Boot ROM stage.
    {2000, "Boot ROM did not answer the start sequence."},
    {2001, "Boot ROM refused the start command."},
    {2002, "Frames from the boot ROM kept arriving corrupted; check the USB cable."},
    {2003, "Boot ROM gave an unexpected answer."},
    {2005, "Handset left the port during the boot-ROM stage."},
    {2006, "Boot ROM refused the DA length."},
    {2007, "DA transfer to the boot ROM was interrupted."},
    {2008, "Boot ROM reported a DA checksum mismatch."},
    {2009, "Boot ROM failed to start the DA."},
    {2010, "Boot ROM register read failed."},
    {2011, "Boot ROM register write failed."},
    {2012, "Boot ROM refused the link speed change."},
    {2013, "Boot ROM did not confirm the link speed change."},
    {2014, "Boot ROM timed out waiting for data."},
    {2015, "Boot ROM sent a malformed frame."},
    {2016, "Boot ROM frame arrived out of sequence."},
    {2017, "Boot ROM did not send its security challenge."},
    {2018, "Boot ROM rejected the security challenge answer."},
    {2019, "Boot ROM asked for a security challenge but no answer callback is set."},
    {2020, "Boot ROM target configuration could not be read."},
    {2021, "Boot ROM reports a secure chip but no authentication file is loaded."},
    {2023, "Boot ROM watchdog could not be disabled."},
    {2024, "Boot ROM returned an unexpected status."},
    {2026, "Boot ROM memory check failed."},
    {2027, "Boot ROM speaks an unsupported link protocol version."},
    {2029, "Boot ROM flow control stalled."},
    {2030, "Link to the boot ROM was lost during start."},
    {2031, "Boot ROM start retries exhausted."},
    {2047, "Boot ROM stage abandoned on a stop request."},
    // Download agent: storage detection and operations.
    {3002, "DA did not detect the storage device."},
    {3003, "DA reported an invalid storage layout."},
    {3020, "Frames between the tool and the handset kept arriving corrupted (in either "
           "direction); check the USB cable and port."},
    {3021, "Read-back checksum of a written region does not match its image."},
    {3022, "Handset left the port while the DA was running."},
    {3023, "DA could not write the handset's flash."},
    {3024, "DA storage address out of range."},
    {3025, "DA storage length out of range."},
    {3026, "DA write verification failed."},
    {3027, "DA storage device is write-protected."},
    {3028, "DA storage device reported a hardware error."},
    {3032, "DA received a write of unaligned length."},
    {3039, "DA reported a checksum mismatch of received data."},
    {3040, "DA received a frame with a wrong checksum."},
    {3041, "DA received a frame out of sequence."},
    {3042, "DA received an unknown command."},
    {3043, "DA received a command with an invalid parameter."},
    {3044, "DA sent a malformed reply frame."},
    {3045, "DA did not acknowledge a data block."},
    {3046, "DA flow control window overflowed."},
    {3048, "DA failed to read the partition table."},
    {3049, "DA found an invalid partition table."},
    {3053, "Region not found on the handset."},
    {3054, "Region image larger than its partition on the handset."},
    {3055, "Download of a region failed."},
    {3056, "Download of the bootloader failed."},
    {3057, "Download interrupted by the handset."},
    {3058, "Download data incomplete."},
    {3059, "Check after download failed."},
    {3060, "Format failed."},
    {3061, "Format range invalid."},
    {3063, "Readback failed on the handset."},
    {3064, "Readback range invalid."},
    {3065, "Readback data incomplete."},
    {3066, "Readback buffer too small for the data."},
    {3068, "Memory write failed on the handset."},
    {3069, "Memory write range invalid."},
    {3070, "Memory write verification failed."},
    {3081, "DA does not support this storage type."},
    {3099, "DA returned an unknown status."},
    {3102, "DA refused the high-speed port switch."},
    {3103, "High-speed port did not come up."},
    {3125, "eMMC boot1 partition access failed."},
    {3126, "eMMC boot2 partition access failed."},
    {3127, "eMMC RPMB partition access failed."},
    {3128, "eMMC general partition access failed."},
    {3129, "eMMC user area access failed."},
    {3130, "eMMC partition switch failed."},
    {3131, "eMMC not initialised."},
    {3132, "eMMC reported a command error."},
    {3133, "eMMC reported a data CRC error."},
    {3134, "eMMC operation timed out."},
    {3135, "eMMC size unknown."},
    {3136, "eMMC area is write-protected."},
    {3161, "Battery voltage could not be read."},
    // DA report, readback, restricted areas, OTP parameters.
    {4001, "DA report incomplete."},
    {4004, "DA report names an unknown chip."},
    {4005, "DA report carries no storage information."},
    {4006, "Readback list is empty."},
    {4007, "Readback item address invalid."},
    {4008, "Readback item length invalid."},
    {4009, "Readback item has no buffer."},
    {4010, "Readback item buffer too small."},
    {4011, "Readback item index out of range."},
    {4012, "Readback list is full."},
    {4013, "Readback refused by the handset."},
    {4014, "Readback data lost on the link."},
    {4015, "Readback data checksum mismatch."},
    {4018, "Readback spare area settings invalid."},
    {4019, "Identity block read failed."},
    {4020, "Read position not set."},
    {4021, "Readback read flag invalid."},
    {4022, "Readback partition unknown."},
    {4027, "Access to a restricted area refused."},
    {4028, "Write to a restricted area refused."},
    {4029, "Format of a restricted area refused."},
    {4030, "Readback of a restricted area refused."},
    {4031, "Restricted area boundaries invalid."},
    {4032, "Information block address invalid."},
    {4033, "Information block length invalid."},
    {4034, "Information block write failed."},
    {4035, "Information block write not confirmed."},
    {4036, "Write container length invalid."},
    {4037, "Write type not supported."},
    {4040, "File name is empty."},
    {4045, "Operation not allowed in the current connection state."},
    {4047, "OTP area not present."},
    {4048, "OTP operation failed."},
    {4049, "OTP parameter invalid."},
    {4056, "Connection invalid or already closed."},
    // Download handle, scatter file, regions.
    {5008, "No scatter file loaded in the download handle."},
    {5009, "Download handle not finalized."},
    {5017, "Region name in the scatter file unknown."},
    {5036, "Scatter file made for another chip."},
    {5047, "Region attribute unknown."},
    {5048, "Region attributes not applied."},
    {5049, "File could not be bound to the region."},
    {5058, "Remote file length does not match the data read."},
    {5059, "Remote file callbacks not set."},
    {5060, "Image larger than its region."},
    {5061, "Too many regions in the scatter file."},
    {5070, "Download handle already finalized."},
    // Security.
    {6005, "Security challenge answer has a wrong length."},
    {6006, "Handset did not accept the security key."},
    {6022, "Authentication file does not match the handset."},
    {6027, "Handset does not permit a secure download."},
    {6129, "Security check of the handset failed."},
};
// clang-format on

constexpr bool IsStrictlySorted() {
    // Starts at 1 because each step looks back at the row before; index 0 has no predecessor.
    for (size_t i = 1; i < std::size(kTexts); ++i) {
        // Equal codes fail as well as falling ones. The neighbours 1001 and 1006 pass, since 1001
        // >= 1006 is false; a second row for 1006 next to the first would give 1006 >= 1006 and
        // end the check with false.
        if (kTexts[i - 1].code >= kTexts[i].code) return false;
    }
    return true;
}
// Stops the build when a row is out of place. Without it a misplaced row would show only at run
// time, as a code whose text is sometimes not found, and of two rows with the same code the search
// would return just the first.
static_assert(IsStrictlySorted(), "status texts must be sorted by code without duplicates");

}  // namespace

// Finds the first row whose code is not below the wanted one, then checks whether it is an exact
// match. For 1015 the search stops at the row 1015 and its text is returned. For 1013 it stops at
// 1015 too, the codes differ, and the answer is null. Zero and negative codes stop at the first
// row, 1000, and also give null.
const char* StatusText(int32_t code) {
    // One past the last row: the upper limit of the search and also its result when the code is
    // larger than every row's, so it must not be dereferenced.
    const CodeText* end = std::end(kTexts);
    // The comparison takes a row on the left and a bare code on the right, the order in which
    // lower_bound passes them, so no dummy row has to be built for the search.
    const CodeText* it = std::lower_bound(std::begin(kTexts), end, code,
                                          [](const CodeText& e, int32_t c) { return e.code < c; });
    // The test against the end comes first: for a code above 6129, the last row, there is no row
    // to read.
    return it != end && it->code == code ? it->text : nullptr;
}

}  // namespace pelmo::flashlib
