// Learning a bench position by plugging: the technician plugs a handset
// (switched off) into the position; the learner takes its new boot-ROM port,
// connects, switches it to its high-speed port as an upgrade would, notes
// every USB location the handset came up at, restarts it and waits until it
// is unplugged. Nothing is written to the handset.
//
// The learner works with the handles of slot kLearningSlot, so it runs only
// while no lane does (the page's handles must be made: OnInitDialog). It
// blocks on its own thread; StopPositionLearning from any thread ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmo {

constexpr int kLearningSlot = 0;

struct LearnedPlaces {
    uint16_t nArrivalPort = 0;
    uint16_t nHighSpeedPort = 0;
    std::string strArrivalLocation;
    std::string strHighSpeedLocation;
    // Both, each once, arrival first: what the position records.
    std::vector<std::string> Locations() const;
};

// Learns one position. Every text for the technician goes to `say` (on the
// learner's thread). 0 with *out set; 10002 when stopped; another status
// code (the connect's, 10037 for a high-speed port that never came) with
// *why in the technician's words.
int LearnPositionPlaces(LearnedPlaces* out, std::string* why,
                        const std::function<void(const std::string&)>& say);
void StopPositionLearning();

}  // namespace pelmo
