// The walk of CommercialDB.cfg: which record names a commercial reference
// and which package files it lists. Pure text functions, no file I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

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

}  // namespace pelmo
