// Private-profile (INI) files with the rules of the original platform:
// section and key names compare case-insensitively, the first matching
// section and the first matching key in it win, integers are the leading
// number of the value, strings are cut to 259 characters, and writing one
// key keeps every other line byte for byte. Writes go through a temporary
// file in the same folder and a rename, so a crash never leaves half a file.
//
// All functions block on file I/O, may be called from any thread and never
// throw. A missing file reads as an empty one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmo {

// Buffer size of a string read; the value keeps at most one less character.
constexpr size_t kIniStringBufferSize = 260;

// The parsed lines of one file, for reading several keys from one snapshot.
class IniDocument {
  public:
    // Parses `text` (any mix of "\n" and "\r\n" line ends).
    static IniDocument Parse(const std::string& text);
    // Reads and parses `path`; a missing or unreadable file gives an empty
    // document.
    static IniDocument Load(const std::string& path);

    // Full value of the key, or false when section or key is missing.
    bool Find(const std::string& section, const std::string& key, std::string* value) const;
    // Value cut to kIniStringBufferSize - 1 characters; `def` (cut the same
    // way) when the key is missing.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    // Uncut value, or `def` when the key is missing.
    std::string ReadText(const std::string& section, const std::string& key,
                         const std::string& def) const;
    // Leading number of the value (optional sign, then digits, up to the
    // first non-digit; wraps like a 32-bit integer); `def` when the key is
    // missing or its value does not start with a number.
    int32_t ReadInt(const std::string& section, const std::string& key, int32_t def) const;

  private:
    struct Line {
        std::string raw;   // the line as it stood, including its line end
        std::string body;  // without the line end
    };
    std::vector<Line> m_lines;

    friend bool IniWriteString(const std::string&, const std::string&, const std::string&,
                               const std::string&);
};

int32_t IniReadInt(const std::string& path, const std::string& section, const std::string& key,
                   int32_t def);
std::string IniReadString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& def);

// Sets `key` of `section` to `value`: replaces the first matching key line,
// or adds the key at the end of the first matching section, or adds the
// section at the end of the file. False when the file could not be read or
// written (the old file is then untouched), or when a name or the value
// holds a line break (it would forge further lines), a section name holds
// "]" or a key name holds "=" or is empty.
bool IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value);

// Leading-number parse used by ReadInt; false when `text` has no number.
bool ParseLeadingInt(const std::string& text, int32_t* out);

// A whole number written in decimal within [low, high]: digits with an
// optional leading "-", nothing else ("010" is ten; "0x3", "+3", " 3" and
// "3 " are no number).
std::optional<int64_t> ParseDecimal(const std::string& text, int64_t low, int64_t high);

}  // namespace pelmo
