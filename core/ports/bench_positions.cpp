#include "core/ports/bench_positions.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/lane/slot_table.h"
#include "core/messages/printable_text.h"
#include "core/settings/private_file.h"

namespace pelmo {

namespace {

std::mutex g_positionsMutex;
BenchPositions g_positions;

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool ParseNumber(const std::string& text, int* out) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1) return false;
    *out = value;
    return true;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

void AddOnce(std::vector<std::string>* list, const std::string& value) {
    if (std::find(list->begin(), list->end(), value) == list->end()) list->push_back(value);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

const BenchPosition* BenchPositions::Find(int number) const {
    for (const BenchPosition& p : positions) {
        if (p.nNumber == number) return &p;
    }
    return nullptr;
}

const BenchPosition* BenchPositions::AtLocation(const std::string& location) const {
    if (location.empty()) return nullptr;
    for (const BenchPosition& p : positions) {
        if (std::find(p.locations.begin(), p.locations.end(), location) != p.locations.end()) {
            return &p;
        }
    }
    return nullptr;
}

void BenchPositions::Learn(int number, const std::vector<std::string>& locations, bool keep) {
    for (BenchPosition& p : positions) {
        if (p.nNumber == number) continue;
        std::erase_if(p.locations, [&](const std::string& l) {
            return std::find(locations.begin(), locations.end(), l) != locations.end();
        });
    }
    auto it = std::find_if(positions.begin(), positions.end(),
                           [&](const BenchPosition& p) { return p.nNumber == number; });
    if (it == positions.end()) {
        BenchPosition p;
        p.nNumber = number;
        it = positions.insert(
            std::upper_bound(positions.begin(), positions.end(), number,
                             [](int n, const BenchPosition& q) { return n < q.nNumber; }),
            p);
    }
    if (!keep) it->locations.clear();
    for (const std::string& l : locations) AddOnce(&it->locations, l);
}

bool BenchPositions::Relabel(int number, const std::string& label) {
    for (BenchPosition& p : positions) {
        if (p.nNumber != number) continue;
        p.strLabel = label;
        return true;
    }
    return false;
}

bool BenchPositions::Forget(int number) {
    return std::erase_if(positions, [&](const BenchPosition& p) { return p.nNumber == number; }) >
           0;
}

bool ValidLocation(const std::string& location, std::string* why) {
    if (location.empty() || location.size() > kMaxLocationLength) {
        *why = "a location has 1 to " + std::to_string(kMaxLocationLength) + " characters";
        return false;
    }
    for (char c : location) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
            c != ':') {
            *why = "a location has letters, digits and . - _ : only";
            return false;
        }
    }
    return true;
}

bool ValidPositionLabel(const std::string& label, std::string* why) {
    if (label.size() > kMaxPositionLabelLength) {
        *why = "a label has at most " + std::to_string(kMaxPositionLabelLength) + " characters";
        return false;
    }
    for (unsigned char c : label) {
        if (c < 0x20 || c == 0x7F) {
            *why = "a label holds no control characters";
            return false;
        }
    }
    if (Trim(label) != label) {
        *why = "a label neither starts nor ends with a space";
        return false;
    }
    return true;
}

std::string BenchPositionsText(const BenchPositions& positions) {
    std::string text =
        "; Bench positions: the USB locations a handset plugged into each position of\n"
        "; this bench shows up at. Made by \"pelmo-cli positions learn\"; labels may be\n"
        "; edited here or with \"pelmo-cli positions relabel\".\n";
    for (const BenchPosition& p : positions.positions) {
        text += "\n[Position " + std::to_string(p.nNumber) + "]\n";
        text += "Label=" + p.strLabel + "\n";
        text += "Locations=";
        for (size_t i = 0; i < p.locations.size(); ++i) {
            text += (i == 0 ? "" : " ") + p.locations[i];
        }
        text += "\n";
    }
    return text;
}

bool ParseBenchPositions(const std::string& text, BenchPositions* out, std::string* error) {
    BenchPositions parsed;
    BenchPosition* current = nullptr;
    std::istringstream in(text);
    int lineNumber = 0;
    auto fail = [&](const std::string& what) {
        *error = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    for (std::string raw; std::getline(in, raw);) {
        ++lineNumber;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            const std::string prefix = "[position ";
            std::string lower = line;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            int number = 0;
            if (line.back() != ']' || lower.compare(0, prefix.size(), prefix) != 0 ||
                !ParseNumber(Trim(line.substr(prefix.size(), line.size() - prefix.size() - 1)),
                             &number)) {
                return fail("a section is [Position N], N from 1 to " +
                            std::to_string(kMaxPositionNumber) + ", not " + PrintableText(line));
            }
            if (parsed.Find(number) != nullptr) {
                return fail("position " + std::to_string(number) + " twice");
            }
            parsed.positions.push_back(BenchPosition{number, std::string(), {}});
            current = &parsed.positions.back();
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return fail("a line is Key=value");
        if (current == nullptr) return fail("a key before the first [Position N]");
        std::string key = Trim(line.substr(0, equals));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = Trim(line.substr(equals + 1));
        std::string why;
        if (key == "label") {
            if (!ValidPositionLabel(value, &why)) {
                return fail(why + " (\"" + PrintableText(value) + "\")");
            }
            current->strLabel = value;
        } else if (key == "locations") {
            for (const std::string& l : Words(value)) {
                if (!ValidLocation(l, &why)) {
                    return fail(why + " (\"" + PrintableText(l) + "\")");
                }
                if (const BenchPosition* other = parsed.AtLocation(l)) {
                    return fail("location " + l + " belongs to position " +
                                std::to_string(other->nNumber) + " already");
                }
                AddOnce(&current->locations, l);
            }
        } else {
            return fail("unknown key \"" + key + "\" (Label, Locations)");
        }
    }
    std::sort(parsed.positions.begin(), parsed.positions.end(),
              [](const BenchPosition& a, const BenchPosition& b) { return a.nNumber < b.nNumber; });
    *out = std::move(parsed);
    return true;
}

bool LoadBenchPositionsFile(const std::string& path, BenchPositions* positions,
                            std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            *positions = BenchPositions{};
            return true;
        }
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    if (!ParseBenchPositions(text.str(), positions, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

bool SaveBenchPositionsFile(const std::string& path, const BenchPositions& positions,
                            std::string* error) {
    const std::string folder = FolderOf(path);
    std::string failed;
    if (!folder.empty() && !MakePrivateFolders(folder, &failed)) {
        *error = failed + ": " + std::strerror(errno);
        return false;
    }
    // Not private: every technician of the bench reads the same positions,
    // so the file takes the mode the umask and the folder give. The
    // temporary is new: in a folder the bench's group shares, a link planted
    // at its name would otherwise have this user write through it.
    std::string temp;
    int fd = CreateReadableTemporary(path, &temp);
    if (fd < 0) {
        *error = temp + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = BenchPositionsText(positions);
    const bool written = WriteAllToFd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(written ? errno : savedErrno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void InstallBenchPositions(BenchPositions positions) {
    std::lock_guard<std::mutex> lock(g_positionsMutex);
    g_positions = std::move(positions);
}

std::string LoadAndInstallBenchPositions(const std::string& path) {
    BenchPositions positions;
    std::string error;
    const bool loaded = LoadBenchPositionsFile(path, &positions, &error);
    InstallBenchPositions(loaded ? std::move(positions) : BenchPositions{});
    return loaded ? std::string() : error;
}

std::vector<std::string> LocationsSharingPosition(const std::string& location) {
    std::lock_guard<std::mutex> lock(g_positionsMutex);
    if (const BenchPosition* p = g_positions.AtLocation(location)) return p->locations;
    return {location};
}

void NoteSlotLocation(Lane& lane, const std::string& location) {
    SlotPlace place;
    {
        std::lock_guard<std::mutex> lock(g_positionsMutex);
        place.bShown = !g_positions.Empty() && !location.empty();
        if (const BenchPosition* p = g_positions.AtLocation(location)) {
            place.nPosition = p->nNumber;
            place.strLabel = p->strLabel;
        }
    }
    place.strLocation = location;
    lane.place.Set(std::move(place));
}

SlotPlace SlotPlaceOf(int n) {
    if (!TheSlots().Holds(n)) return SlotPlace{};
    return LaneAt(n).place.Get();
}

}  // namespace pelmo
