#include "core/settings/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/settings/private_file.h"

namespace pelmo {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// Section name of a header line ("[name]"), or false for any other line.
bool SectionOf(const std::string& body, std::string* name) {
    std::string t = Trim(body);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    *name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// Key and value of a "key=value" line, or false for any other line.
bool EntryOf(const std::string& body, std::string* key, std::string* value) {
    std::string t = Trim(body);
    if (t.empty() || t[0] == ';') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    std::string v = Trim(t.substr(eq + 1));
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
        v = v.substr(1, v.size() - 2);
    }
    *value = v;
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* text, bool* missing) {
    *missing = false;
    text->clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *missing = (errno == ENOENT);
        return false;
    }
    char buf[8192];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, got);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// What ends the text's last line before a line is added after it: nothing
// when it ends in "\n", the missing "\n" of a "\r", else the file's line
// end. The last line then reads as it did.
std::string LineEndToAdd(const std::string& text, const std::string& eol) {
    if (text.empty() || text.back() == '\n') return "";
    return text.back() == '\r' ? "\n" : eol;
}

// Replaces `path` by `data` through a temporary file in the same folder.
// A path that is a symbolic link (a read-only installation's settings file
// pointing into a writable folder) replaces the file it points to.
bool ReplaceFileAtomically(const std::string& linkOrPath, const std::string& data) {
    std::string path = linkOrPath;
    struct stat link {};
    if (::lstat(linkOrPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = ::realpath(linkOrPath.c_str(), nullptr);
        if (target == nullptr) return false;
        path = target;
        std::free(target);
    }
    std::string folder = ".";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);

    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;

    struct stat st {};
    mode_t mode = (::stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && WriteAllToFd(fd, data.data(), data.size()) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(name.data());
        return false;
    }
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);  // makes the rename durable; its failure loses nothing
        ::close(dfd);
    }
    return true;
}

bool HasLineBreak(const std::string& s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

bool ParseLeadingInt(const std::string& text, int32_t* out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t firstDigit = i;
    uint32_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
        ++i;
    }
    if (i == firstDigit) return false;
    if (negative) value = 0u - value;
    *out = static_cast<int32_t>(value);
    return true;
}

std::optional<int64_t> ParseDecimal(const std::string& text, int64_t low, int64_t high) {
    const bool negative = !text.empty() && text[0] == '-';
    const size_t first = negative ? 1 : 0;
    if (text.size() == first) return std::nullopt;
    // Saturates: a digit run longer than any limit stays out of range
    // instead of overflowing.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (size_t i = first; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    if (negative) value = -value;
    if (value < low || value > high) return std::nullopt;
    return value;
}

IniDocument IniDocument::Parse(const std::string& text) {
    IniDocument doc;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = (nl == std::string::npos) ? text.size() : nl + 1;
        Line line;
        line.raw = text.substr(pos, end - pos);
        line.body = line.raw;
        if (!line.body.empty() && line.body.back() == '\n') line.body.pop_back();
        if (!line.body.empty() && line.body.back() == '\r') line.body.pop_back();
        doc.m_lines.push_back(std::move(line));
        pos = end;
    }
    return doc;
}

IniDocument IniDocument::Load(const std::string& path) {
    std::string text;
    bool missing = false;
    if (!ReadWholeFile(path, &text, &missing)) return IniDocument();
    return Parse(text);
}

bool IniDocument::Find(const std::string& section, const std::string& key,
                       std::string* value) const {
    bool inSection = false;
    for (const Line& line : m_lines) {
        std::string name;
        if (SectionOf(line.body, &name)) {
            if (inSection) return false;  // only the first matching section counts
            inSection = SameName(name, section);
            continue;
        }
        std::string k;
        std::string v;
        if (inSection && EntryOf(line.body, &k, &v) && SameName(k, key)) {
            *value = v;
            return true;
        }
    }
    return false;
}

std::string IniDocument::ReadText(const std::string& section, const std::string& key,
                                  const std::string& def) const {
    std::string value;
    return Find(section, key, &value) ? value : def;
}

std::string IniDocument::ReadString(const std::string& section, const std::string& key,
                                    const std::string& def) const {
    std::string value = ReadText(section, key, def);
    if (value.size() > kIniStringBufferSize - 1) value.resize(kIniStringBufferSize - 1);
    return value;
}

int32_t IniDocument::ReadInt(const std::string& section, const std::string& key,
                             int32_t def) const {
    std::string value;
    if (!Find(section, key, &value)) return def;
    int32_t n = 0;
    return ParseLeadingInt(value, &n) ? n : def;
}

int32_t IniReadInt(const std::string& path, const std::string& section, const std::string& key,
                   int32_t def) {
    return IniDocument::Load(path).ReadInt(section, key, def);
}

std::string IniReadString(const std::string& path, const std::string& section,
                          const std::string& key, const std::string& def) {
    return IniDocument::Load(path).ReadString(section, key, def);
}

bool IniWriteString(const std::string& path, const std::string& section, const std::string& key,
                    const std::string& value) {
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
    if (section.find(']') != std::string::npos) return false;
    if (Trim(key).empty() || key.find('=') != std::string::npos) return false;

    std::string text;
    bool missing = false;
    if (!ReadWholeFile(path, &text, &missing) && !missing) return false;
    IniDocument doc = IniDocument::Parse(text);
    auto& lines = doc.m_lines;

    // The file's own line end; a "\r" without "\n" on the last line is none.
    std::string eol = "\n";
    for (const auto& line : lines) {
        if (!line.raw.empty() && line.raw.back() == '\n') {
            eol = line.raw.substr(line.body.size());
            break;
        }
    }

    // First matching section: [header, end) and its last non-blank line.
    size_t header = lines.size();
    size_t end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (!SectionOf(lines[i].body, &name)) continue;
        if (header == lines.size()) {
            if (SameName(name, section)) header = i;
        } else {
            end = i;
            break;
        }
    }

    std::string entry = key + "=" + value;
    if (header == lines.size()) {
        std::string out = text;
        out += LineEndToAdd(out, eol);
        out += "[" + section + "]" + eol + entry + eol;
        return ReplaceFileAtomically(path, out);
    }

    size_t insertAt = header + 1;
    bool replaced = false;
    for (size_t i = header + 1; i < end; ++i) {
        std::string k;
        std::string v;
        if (EntryOf(lines[i].body, &k, &v) && SameName(k, key)) {
            std::string lineEnd = lines[i].raw.substr(lines[i].body.size());
            lines[i].raw = entry + lineEnd;
            replaced = true;
            break;
        }
        if (!Trim(lines[i].body).empty()) insertAt = i + 1;
    }
    if (!replaced) {
        auto& before = lines[insertAt - 1];
        before.raw += LineEndToAdd(before.raw, eol);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                     {entry + eol, entry});
    }
    std::string out;
    for (const auto& line : lines) out += line.raw;
    return ReplaceFileAtomically(path, out);
}

}  // namespace pelmo
