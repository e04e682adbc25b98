#include "core/formats/commercial_db.h"

#include <cstdlib>

namespace pelmo {

namespace {

constexpr int kMinFileCount = 1;
constexpr int kMaxFileCount = 30;
constexpr int kPackageLineDistance = 10;

// Leading decimal number of a line, as atoi reads it.
long LeadingNumber(std::string_view line) {
    std::string text(line);
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

bool MatchCuRefPattern(std::string_view pattern, std::string_view cuRef) {
    size_t i = 0;
    size_t j = 0;
    for (;;) {
        if (j >= cuRef.size()) return true;
        if (i >= pattern.size()) return false;
        if (pattern[i] != '[') {
            if (pattern[i] != cuRef[j]) return false;
            ++i;
            ++j;
            continue;
        }
        size_t equals = pattern.find('=', i + 1);
        if (equals == std::string_view::npos) return false;
        size_t close = pattern.find(']', equals + 1);
        if (close == std::string_view::npos) return false;
        std::string_view set = pattern.substr(equals + 1, close - equals - 1);
        if (set.find(cuRef[j]) == std::string_view::npos) return false;
        i = close + 1;
        ++j;
    }
}

PackageListing WalkCommercialDb(std::string_view text, std::string_view cuRef) {
    PackageListing out;
    enum class Step { kFields, kRecord, kCounting, kPackageSearch, kCount, kFiles, kDone };
    Step step = Step::kFields;
    int counter = 0;
    long filesLeft = 0;
    size_t pos = 0;
    for (;;) {
        size_t newline = text.find('\n', pos);
        if (newline == std::string_view::npos || newline == pos) break;
        std::string_view line = text.substr(pos, newline - pos);
        pos = newline + 1;
        switch (step) {
            case Step::kFields:
                if (line[0] == '*' && line.find("Start of Field Definition") != line.npos) {
                    step = Step::kRecord;
                }
                break;
            case Step::kRecord:
                if (line[0] != '*' && MatchCuRefPattern(line, cuRef)) {
                    out.bRecordFound = true;
                    out.strDbRecord = std::string(line);
                    counter = 0;
                    step = Step::kCounting;
                }
                break;
            case Step::kCounting:
                if (++counter == kPackageLineDistance) {
                    out.bPackageFound = true;
                    out.strPackageToken = std::string(line.substr(0, line.find(';')));
                    step = Step::kPackageSearch;
                }
                break;
            case Step::kPackageSearch:
                if (line.substr(0, out.strPackageToken.size()) == out.strPackageToken) {
                    step = Step::kCount;
                }
                break;
            case Step::kCount:
                filesLeft = LeadingNumber(line);
                if (filesLeft < kMinFileCount || filesLeft > kMaxFileCount) {
                    step = Step::kPackageSearch;
                } else {
                    step = Step::kFiles;
                }
                break;
            case Step::kFiles:
                out.fileLines.emplace_back(line);
                if (--filesLeft == 0) step = Step::kDone;
                break;
            case Step::kDone:
                break;
        }
    }
    return out;
}

std::string FileListName(std::string_view line) {
    std::string name(line.substr(0, line.find(';')));
    if (!name.empty() && name.back() == '\r') name.pop_back();
    return name;
}

std::string VersionPartOfName(const std::string& name) {
    return name.size() > 4 ? name.substr(4, 4) : std::string();
}

}  // namespace pelmo
