// Bench positions: the numbered cradles of a bench (with a label such as
// "left hub 3"), each with every USB location a handset plugged into it
// shows up at: its boot-ROM port, its high-speed port after the switch, and
// either path of a hub that has a USB 2 and a USB 3 side. A technician sees
// the position, not the port; the lanes find their high-speed port at any
// location of their position. A bench without positions behaves as before.
//
// The positions are one readable settings file (docs/stations.md), learnt
// by plugging (core/stages/position_learning.h), read at start and installed
// for the lanes. Any thread may read the installed positions and the slots'
// places; each is copied under its own lock, so a lane never waits.
#pragma once

#include <string>
#include <vector>

#include "core/lane/slot_place.h"

namespace pelmo {

struct BenchPosition {
    int nNumber = 0;       // 1 and up
    std::string strLabel;  // may be empty
    std::vector<std::string> locations;
};

// Letters, digits and ". - _ :", at most this many: what sysfs names and
// the device registry's locations are made of.
constexpr size_t kMaxLocationLength = 63;
constexpr size_t kMaxPositionLabelLength = 63;
constexpr int kMaxPositionNumber = 999;

struct BenchPositions {
    std::vector<BenchPosition> positions;  // by number, each number once

    bool Empty() const { return positions.empty(); }
    const BenchPosition* Find(int number) const;
    // The position one of whose locations is `location`; null when none.
    const BenchPosition* AtLocation(const std::string& location) const;
    // Position `number` gets `locations` (added to the ones it has when
    // `keep`), creating it when new; a location that another position held
    // moves here, as the handset was just seen at it. Its label stays.
    void Learn(int number, const std::vector<std::string>& locations, bool keep);
    // False when there is no such position.
    bool Relabel(int number, const std::string& label);
    bool Forget(int number);
};

// False with *why when the text cannot be a location or a label.
bool ValidLocation(const std::string& location, std::string* why);
bool ValidPositionLabel(const std::string& label, std::string* why);

// The file's text, and its parse: false with the line and what is wrong
// in *error (the positions then untouched).
std::string BenchPositionsText(const BenchPositions& positions);
bool ParseBenchPositions(const std::string& text, BenchPositions* positions, std::string* error);
// A missing file is a bench without positions (true). Blocks on the file.
bool LoadBenchPositionsFile(const std::string& path, BenchPositions* positions, std::string* error);
// Through a temporary file and a rename; makes the file's folder when it is
// missing. Blocks on the file.
bool SaveBenchPositionsFile(const std::string& path, const BenchPositions& positions,
                            std::string* error);

// The positions the lanes use, installed by the front end at start and
// after a change. Any thread.
void InstallBenchPositions(BenchPositions positions);
// Loads the file and installs it: empty, or why it could not be read (no
// positions are installed then). Blocks on the file.
std::string LoadAndInstallBenchPositions(const std::string& path);

// Every location of the position that holds `location`; just `location`
// when no position does (or the bench has none).
std::vector<std::string> LocationsSharingPosition(const std::string& location);

struct Lane;

// Lane thread of `lane`: its handset is at `location` (empty: the source
// gives none), which makes the lane's place (Lane::place, cleared when its
// command starts).
void NoteSlotLocation(Lane& lane, const std::string& location);
// Any thread: a copy of slot n's place.
SlotPlace SlotPlaceOf(int n);

}  // namespace pelmo
