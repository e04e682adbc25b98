// What a lane writes into the upgrade journal, and what the front ends
// need of it: the open at start with its interrupted attempts, and the one
// notice of a journal that cannot be written.
//
// A journal that cannot be opened or written never stops a lane: the lane
// goes on, the cause is logged, and TakeHistoryFailure hands the front end
// one text to show, once per run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/lane/lane_figures.h"
#include "core/platform_api/upgrade_history.h"

namespace pelmo {

struct LaneContext;

// Lane thread. The attempt's first row, durably, with what is known at the
// start (command, slot, user, server, source, tool version).
void JournalBegin(LaneContext& lane);
// The lane reached `stage`. Every stage change is on disk before the lane
// goes on (the start and where writing begins among them): a crash of the
// PC loses at most what the lane learnt since its last stage change.
void JournalStage(LaneContext& lane, LaneStage stage);
// The handset is identified (IMEI, reference, version known): stores them
// and, when this handset's last upgrade was interrupted, says so in the
// lane's status (held for 3 s, or until Stop, so that the page shows it)
// and log.
void JournalHandsetIdentified(LaneContext& lane);
// The download ended (either way): bytes written and average speed, the
// figures the page and pelmo-cli's report show (LaneFigures).
void JournalDownloadDone(LaneContext& lane);
// The attempt's end, durably, as `outcome` (kDone, kFailed or kStopped)
// with the lane's status code; `report` is the lane's final text.
void JournalEnd(LaneContext& lane, LaneOutcome outcome, int code, const std::string& report);

// Lane thread, after JournalEnd: when the lane's bench position keeps
// failing (FindFailingPosition over this bench's journal), the text that
// says so, once while it stands out; empty otherwise.
std::string JournalFailingPosition(const LaneContext& lane);

// UI thread, once at start before any lane: opens the platform's history
// and gives the attempts marked interrupted now. False when the history
// could not be opened (lanes then run without it).
bool OpenUpgradeHistory(std::vector<AttemptRecord>* interrupted);
// The text telling the technician about interrupted upgrades (handsets by
// IMEI and port, to be upgraded again); empty when none of them is an
// upgrade that reached its handset.
std::string InterruptedUpgradesText(const std::vector<AttemptRecord>& interrupted);
// The first journal failure of the run, once; empty afterwards and while
// there was none. Any thread.
std::string TakeHistoryFailure();

// For tests: forgets the run's open state and failure notice.
void ResetLaneJournal();

}  // namespace pelmo
