/*
 * Turns the manual's HTML into entries of code, message and advice, and finds one by its code.
 * Rows are located by literal markers, CodeOf decides whether a row counts, and CellText turns the
 * other two cells into plain UTF-8. The built-in manual is parsed on the first lookup and the
 * result is kept for later ones.
 */
#include "cli/manual_entries.h"

#include <cstdlib>

namespace pelmo::cli {

namespace {

// These are matched byte for byte: a row with attributes in its tags, or with white space between
// them, is not found.
constexpr std::string_view kRowStart = "<tr><td>";
constexpr std::string_view kCellBreak = "</td><td>";
constexpr std::string_view kRowEnd = "</td></tr>";

// Expects a value of at most 0x10FFFF, which CellText checks first. 0x2013 takes the three-byte
// branch and gives E2 80 93.
void AppendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The text of a cell: tags dropped, the references the manual uses decoded;
// an unknown reference stays as it is.
std::string CellText(std::string_view cell) {
    struct Named {
        std::string_view name;
        const char* text;
    };
    static constexpr Named kNamed[] = {{"amp", "&"},
                                       {"lt", "<"},
                                       {"gt", ">"},
                                       {"quot", "\""},
                                       {"apos", "'"},
                                       {"nbsp", " "},
                                       {"ndash", "\xe2\x80\x93"},
                                       {"mdash", "\xe2\x80\x94"}};
    std::string out;
    for (size_t i = 0; i < cell.size(); ++i) {
        const char c = cell[i];
        if (c == '<') {
            const size_t end = cell.find('>', i);
            // A tag that is never closed ends the text: what follows it is dropped.
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (c == '&') {
            const size_t end = cell.find(';', i);
            // The limit leaves at most nine characters between "&" and ";", so a plain ampersand
            // with a semicolon far behind it stays text.
            if (end != std::string_view::npos && end - i <= 10) {
                const std::string_view name = cell.substr(i + 1, end - i - 1);
                bool decoded = false;
                if (name.size() > 1 && name[0] == '#') {
                    const bool hex = name[1] == 'x' || name[1] == 'X';
                    const std::string digits(name.substr(hex ? 2 : 1));
                    char* stop = nullptr;
                    const unsigned long value = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
                    // Trailing non-digits, zero and values past the Unicode range are not decoded;
                    // the reference is then copied as it stands.
                    if (!digits.empty() && *stop == '\0' && value > 0 && value <= 0x10FFFF) {
                        AppendUtf8(static_cast<uint32_t>(value), &out);
                        decoded = true;
                    }
                }
                for (const Named& n : kNamed) {
                    if (!decoded && name == n.name) {
                        out += n.text;
                        decoded = true;
                    }
                }
                if (decoded) {
                    // The loop's increment steps over the semicolon. Decoded text is not scanned
                    // again, so "&amp;lt;" becomes "&lt;" and not "<".
                    i = end;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

// Nine digits at most keep the sum within int32_t: 999999999 fits. A sign, a space or a tag in the
// cell makes it no code.
std::optional<int32_t> CodeOf(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int32_t code = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        code = code * 10 + (c - '0');
    }
    return code;
}

}  // namespace

std::vector<ManualEntry> ParseManualEntries(std::string_view html) {
    std::vector<ManualEntry> entries;
    for (size_t at = html.find(kRowStart); at != std::string_view::npos;
         at = html.find(kRowStart, at + 1)) {
        const size_t codeStart = at + kRowStart.size();
        const size_t end = html.find(kRowEnd, codeStart);
        // With no row end after this start there is none for a later start either, so the search
        // stops instead of skipping the row.
        if (end == std::string_view::npos) break;
        const std::string_view row = html.substr(codeStart, end - codeStart);
        const size_t first = row.find(kCellBreak);
        if (first == std::string_view::npos) continue;
        const size_t second = row.find(kCellBreak, first + kCellBreak.size());
        if (second == std::string_view::npos) continue;
        // A header row or a table of something else has no number first.
        const std::optional<int32_t> code = CodeOf(row.substr(0, first));
        if (!code) continue;
        const size_t messageStart = first + kCellBreak.size();
        ManualEntry entry;
        entry.code = *code;
        entry.message = CellText(row.substr(messageStart, second - messageStart));
        // The last cell runs to the row's end; the tags of a fourth cell would be dropped and its
        // text joined on.
        entry.whatToDo = CellText(row.substr(second + kCellBreak.size()));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<ManualEntry> FindManualEntry(int32_t code) {
    static const std::vector<ManualEntry> entries = ParseManualEntries(BuiltInManual());
    // When a code is listed twice, the first row in the manual wins.
    for (const ManualEntry& e : entries) {
        if (e.code == code) return e;
    }
    return std::nullopt;
}

}  // namespace pelmo::cli
