// Feeds an arbitrary CommercialDB.cfg text and commercial reference to the
// walk. It ends on any text, finds a package only after a record, and
// lists at most 30 files, each a whole line of the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/formats/commercial_db.h"
#include "fuzz/fuzz_check.h"

using pelmo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0: length of the reference that follows; then the text.
    if (size == 0) return 0;
    const size_t refLength = std::min<size_t>(data[0] % 32, size - 1);
    const std::string cuRef = pelmo::fuzz::Text(data + 1, refLength);
    const std::string text = pelmo::fuzz::Text(data + 1 + refLength, size - 1 - refLength);
    const pelmo::PackageListing listing = pelmo::WalkCommercialDb(text, cuRef);
    Check(!listing.bPackageFound || listing.bRecordFound);
    Check(listing.fileLines.empty() || listing.bPackageFound);
    Check(listing.fileLines.size() <= 30);
    if (listing.bRecordFound) {
        Check(pelmo::MatchCuRefPattern(listing.strDbRecord, cuRef));
        Check(text.find(listing.strDbRecord + "\n") != std::string::npos);
    }
    Check(listing.strPackageToken.find(';') == std::string::npos);
    for (const std::string& line : listing.fileLines) {
        Check(!line.empty() && line.find('\n') == std::string::npos);
        Check(text.find(line + "\n") != std::string::npos);
        const std::string name = pelmo::FileListName(line);
        Check(name.size() <= line.size() && name.find(';') == std::string::npos);
        Check(pelmo::VersionPartOfName(name).size() <= 4);
    }
    return 0;
}
