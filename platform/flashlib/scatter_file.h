// Scatter files: the region layout of an image set (docs/scatter-format.md).
//
//   # comment
//   PRELOADER   0x0
//   MBR         0x600000      # trailing comment
//   __NODL_FAT  0x1A4000000
//
// One region per line: a name of letters, digits and "_" (at most 63
// characters) and its begin address (hex with "0x", or decimal, 64-bit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::flashlib {

constexpr size_t kMaxScatterName = 63;
constexpr std::string_view kNoDownloadPrefix = "__NODL_";

struct ScatterRegion {
    std::string name;
    uint64_t begin = 0;
};

struct ScatterError {
    int line = 0;        // 1-based; 0 for errors of the whole file
    std::string reason;  // short English text for the debug log
};

// 0, or with `error` filled: 5011 for a malformed line, a duplicate name or
// no region at all; 5061 for more than `maxRegions` regions. `out` is only written on
// success.
int ParseScatter(std::string_view text, size_t maxRegions, std::vector<ScatterRegion>& out,
                 ScatterError& error);

// Reads and parses (blocks on file I/O). 5044 when the file cannot be read.
int ReadScatterFile(const std::string& path, size_t maxRegions, std::vector<ScatterRegion>& out,
                    ScatterError& error);

inline bool IsNoDownloadRegion(std::string_view name) {
    return name.starts_with(kNoDownloadPrefix);
}

}  // namespace pelmo::flashlib
