/*
 * Turns the text of a scatter file into a list of named begin addresses. ReadScatterFile loads the
 * bytes under a size limit and hands them to ParseScatter, which cuts the text into lines, splits
 * each into tokens and checks them. Parsing stops at the first bad line, and the caller's list is
 * replaced only once the whole text has passed.
 */
#include "platform/flashlib/scatter_file.h"

#include <set>

#include "platform/flashlib/file_io.h"
#include "platform/flashlib/status_codes.h"

namespace pelmo::flashlib {
namespace {

constexpr uint64_t kMaxScatterFileSize = 1u << 20;

bool IsNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Writes `value` only on success. A bare "0x" is too short for the prefix branch, so it is read as
// decimal and fails at the "x".
bool ParseAddress(std::string_view text, uint64_t& value) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, since unsigned arithmetic would wrap silently. In decimal,
        // 1844674407370955161 may still take a final 5, giving UINT64_MAX, but a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - digit) / base) return false;  // overflow
        v = v * base + digit;
    }
    value = v;
    return true;
}

std::vector<std::string_view> Tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

}  // namespace

int ParseScatter(std::string_view text, size_t maxRegions, std::vector<ScatterRegion>& out,
                 ScatterError& error) {
    std::vector<ScatterRegion> regions;
    // The transparent comparator lets contains() take a string_view without building a string.
    std::set<std::string, std::less<>> names;
    int lineNumber = 0;
    size_t pos = 0;
    auto fail = [&](int line, std::string reason) {
        error.line = line;
        error.reason = std::move(reason);
        return status::kBadScatter;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Steps past the newline. After a last line without one, this is size + 1 and ends the
        // loop.
        pos = end + 1;
        ++lineNumber;

        // The comment goes first, so control characters inside it are not refused.
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && !IsBlank(c))
                return fail(lineNumber, "control character");
        std::vector<std::string_view> tokens = Tokens(line);
        if (tokens.empty()) continue;
        if (tokens.size() != 2) return fail(lineNumber, "expected a name and a begin address");

        std::string_view name = tokens[0];
        if (name.size() > kMaxScatterName) return fail(lineNumber, "region name too long");
        for (char c : name)
            if (!IsNameChar(c)) return fail(lineNumber, "invalid character in region name");
        uint64_t begin = 0;
        if (!ParseAddress(tokens[1], begin)) return fail(lineNumber, "invalid begin address");
        if (names.contains(name)) return fail(lineNumber, "duplicate region name");
        // Checked only after the line has proved valid: with maxRegions 2, a malformed third line
        // gives kBadScatter, a good one kTooManyRegions.
        if (regions.size() == maxRegions) {
            fail(lineNumber, "too many regions");
            return status::kTooManyRegions;
        }
        names.emplace(name);
        regions.push_back({std::string(name), begin});
    }
    if (regions.empty()) return fail(0, "no region");
    out = std::move(regions);
    return status::kOk;
}

int ReadScatterFile(const std::string& path, size_t maxRegions, std::vector<ScatterRegion>& out,
                    ScatterError& error) {
    std::vector<uint8_t> bytes;
    switch (ReadWholeFile(path, kMaxScatterFileSize, bytes)) {
        case ReadResult::kOk:
            break;
        case ReadResult::kTooLarge:
            error = {0, "file too large"};
            return status::kBadScatter;
        case ReadResult::kMissing:
        case ReadResult::kError:
            error = {0, "cannot be read"};
            return status::kScatterNotOpened;
    }
    // An empty file yields an empty view and ends as "no region".
    return ParseScatter(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        maxRegions, out, error);
}

}  // namespace pelmo::flashlib
