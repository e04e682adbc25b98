// The rules every user of the slot table keeps, and the worker record of
// each slot that keeps a new lane from running while the slot's previous
// worker is still winding down after Stop.
//
// Threads: InitSlots, InitPool, StartLane, StopSlot, FreeSlotsAtExit and
// StopAllLanesAndJoin run on the UI thread; EndLaneSlot on the lane's own
// thread. None of them waits on a lane except StopAllLanesAndJoin.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/lane/slot_table.h"

namespace pelmo {

class IniDocument;

// Baud rate of a slot's nBaudIndex: 921600, 460800, 230400, 115200, 57600,
// 38400, 19200 for 0..6; any other index gives 921600.
int32_t BaudRateOfIndex(int32_t index);

// Rule 1 for slot n: the start state, with the two numbers of its settings
// section. Frees buffers left from an earlier initialisation; not while a
// lane runs.
void InitSlot(int n, int32_t baudIndex, int32_t productModel);
// Rule 1 for every lane of the bench (TheSlots().Size()), "BaudRate" and
// "ProductModel" read from section "COM<i>" of `settings`; clears every
// lane's nComPort, nHsPort, TheSlots().nPortCount and
// TheSlots().nPortCountSeen.
void InitSlots(const IniDocument& settings);

// Rule 2: every pool entry free, nDlHandle 0, all texts empty.
void InitPool();

// Rule 3: when slot n is not busy, sets bBusy = 1, nMode = mode and
// nProgress = 0, starts `body(n)` through StartLaneThread and sets tStart.
// False (slot untouched) when n is out of range, the slot is busy or no
// thread could be started.
bool StartLane(int n, int32_t mode, std::function<void(int)> body);

// Rule 4, in order: nProgress = 0, strStatus = "Ready", release of a pool
// entry this slot is loading (it goes stale), nStopSignal =
// STOP_SIGNAL, bBusy = 0, nStep = 0, bStepDirty = 1; a running command's
// figures become kStopped. A lane started on the slot that has not begun to
// run yet (its predecessor still winding down) will not run at all.
void StopSlot(int s);

// Rule 6, called by a lane at its end on its own slot: nProgress = 0,
// bBusy = 0, nStep = 0, bStepDirty = 1, strStatus = finalStatus, and
// bLowBattery = 0 after a successful run. A lane that was stopped and has
// since been followed by a newer lane on the slot leaves the slot to that
// lane; false then, true when the slot was updated.
bool EndLaneSlot(int n, bool success, const std::string& finalStatus);

// Rule 7: destroys every lane's non-null hDownload through the flash library and
// frees every slot's pImageBuf and pInfoBlock (allocated with new[]). Call
// after StopAllLanesAndJoin.
void FreeSlotsAtExit();

// Starts `body(n)` on a new thread for slot n and begins the slot's lane
// figures for it. The new thread first waits for the slot's previous worker
// to end; the caller never waits. Before
// `body` runs, the thread clears nStopSignal and sets bBusy = 1 (the start
// of rule 5) under the slot's worker lock, so that a Stop cannot fall
// between the two. False when n is out of range, body is empty or the
// thread could not be created.
bool StartLaneThread(int n, std::function<void(int)> body);

// True while a worker of slot n (running or waiting for its predecessor)
// has not ended.
bool LaneWorkerAlive(int n);

// Application exit: sets STOP_SIGNAL on busy slots as Stop does, then joins
// every worker. Blocks until every lane has ended.
void StopAllLanesAndJoin();

// Joins every worker, then restores the start state of every global of the
// slot table (buffers freed, handles nulled without destroying them, the
// default count of lanes).
void ResetSlotTableForTests();

}  // namespace pelmo
