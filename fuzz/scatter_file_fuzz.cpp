// Feeds arbitrary text to the scatter-file parser. What it takes is a
// non-empty list of well-formed, distinct regions that reads back the same
// from its own plain form; what it refuses leaves the output alone.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/flashlib/scatter_file.h"
#include "platform/flashlib/status_codes.h"

using pelmo::fuzz::Check;
namespace flashlib = pelmo::flashlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the region limit, 0 to 63: a byte of 133 gives 133 % 64 = 5. With a
    // limit of 0 the checks below allow no accepted text at all.
    const size_t maxRegions = data[0] % 64;
    const std::string text = pelmo::fuzz::Text(data + 1, size - 1);
    // A marker entry: if a refusal cleared, replaced or extended the list, the check on the error
    // path would notice.
    std::vector<flashlib::ScatterRegion> regions{{"UNTOUCHED", 1}};
    flashlib::ScatterError error;
    const int rc = flashlib::ParseScatter(text, maxRegions, regions, error);
    if (rc != flashlib::status::kOk) {
        Check(rc == flashlib::status::kBadScatter || rc == flashlib::status::kTooManyRegions);
        Check(regions.size() == 1 && regions[0].name == "UNTOUCHED");
        Check(error.line >= 0 && !error.reason.empty());
        return 0;
    }
    Check(!regions.empty() && regions.size() <= maxRegions);
    std::set<std::string> names;
    std::string plain;
    for (const auto& region : regions) {
        Check(!region.name.empty() && region.name.size() <= flashlib::kMaxScatterName);
        // insert() reports false for a name already in the set, so a repeated name fails here.
        Check(names.insert(region.name).second);
        char address[32];
        std::snprintf(address, sizeof address, "0x%" PRIx64, region.begin);
        // One "name address" line per region; a begin of 4096 is written as 0x1000.
        plain += region.name + " " + address + "\n";
    }
    std::vector<flashlib::ScatterRegion> again;
    // The same limit is enough, since the first list was already found to fit it.
    Check(flashlib::ParseScatter(plain, maxRegions, again, error) == flashlib::status::kOk);
    // The sizes must match before the loop uses one index for both lists.
    Check(again.size() == regions.size());
    for (size_t i = 0; i < again.size(); ++i)
        Check(again[i].name == regions[i].name && again[i].begin == regions[i].begin);
    return 0;
}
