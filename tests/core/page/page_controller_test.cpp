/*
 * Drives PageController by calling its dialog, timer, list and button handlers directly, and reads
 * the result from a fake view, a recording flash library and the global slot table. Tests change
 * slot fields as a lane would, move the fake clock and call OnTimer, which carries the slots'
 * state into the view. OnInitDialog comes first, because it creates the handles and the first row.
 * Upgrade and Get Version start real worker threads that run the fixture's Lane, so tests wait for
 * them with WaitFor. Slot table, settings and several flags are process-wide and are reset or
 * restored around tests.
 */
#include "core/page/page_controller.h"
#include "platform/assembly/page_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/formats/nck_record.h"
#include "core/formats/package_manifest.h"
#include "core/lane/lane_figures.h"
#include "core/lane/product_table.h"
#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "core/page/status_bar.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"
#include "fake_page_view.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_flash_library.h"
#include "tests/support/fake_os_services.h"
#include "tests/support/platform_guard.h"
#include "tests/support/pool_states.h"
#include "tests/support/scripted_prompt.h"

namespace pelmo {
namespace {

using test::FakeClock;
using test::FakePageView;
using test::ScriptedPrompt;

// 2023-11-14 00:00:00 UTC; FakeClock reads local time as UTC.
constexpr int64_t kDayStartMs = 1699920000000LL;
// Ten hours are 36,000,000 ms after the start of the day.
constexpr int64_t kTenOClockMs = kDayStartMs + 10 * 3600 * 1000LL;

// Remembers the remote-file callback argument of every download handle and
// whether any lane still ran when a download handle was destroyed.
class RecordingFlashLibrary : public test::FakeFlashLibrary {
  public:
    // Holds one entry for each call, in call order, which lets a test match entry i with slot i.
    std::vector<void*> callbackArgs;
    std::atomic<bool> destroyedWhileLaneAlive{false};

    int FTL_SetRemoteFileCallbacks(FtlDownloadHandle dl, RemoteFileLengthCallback length,
                                   RemoteFileReadCallback read, RemoteFileReadPartCallback part,
                                   void* arg) override {
        // The call is passed on to the base class afterwards, so it still appears in the common
        // call log.
        callbackArgs.push_back(arg);
        return FakeFlashLibrary::FTL_SetRemoteFileCallbacks(dl, length, read, part, arg);
    }
    int FTL_DestroyDownloadHandle(FtlDownloadHandle handle) override {
        // Looks at each slot, not just the one that owned the handle: shutting down has to end the
        // lanes before the first handle is freed.
        for (int i = 0; i < TheSlots().Size(); ++i) {
            if (LaneWorkerAlive(i)) destroyedWhileLaneAlive = true;
        }
        return FakeFlashLibrary::FTL_DestroyDownloadHandle(handle);
    }
};

// These three callbacks give the services function addresses to register; they do no work and
// report 0.
int RemoteLength(const char*, uint32_t*, void*) {
    return 0;
}
int RemoteRead(const char*, uint8_t*, uint32_t, void*) {
    return 0;
}
int RemoteReadPart(const char*, uint32_t, uint32_t, uint8_t*, uint32_t, void*) {
    return 0;
}

template <typename Pred>
bool WaitFor(Pred pred) {
    // Polls up to 5000 times with a sleep of 1 ms, so it gives up after roughly five seconds or
    // somewhat more. The check after the loop catches a condition that became true during the last
    // sleep.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

class PageControllerTest : public ::testing::Test {
  protected:
    // The guard is built from MakePlatform, which takes the addresses of `flash`, `clock` and
    // `prompt`. These are declared before it for that reason.
    PageControllerTest() : m_guard(MakePlatform()) {
        ResetSlotTableForTests();
        InstallProductTable();
        g_bFreezeElapsed = false;
        g_nStatusBarSlot = 0;
        // With both DA paths empty, OnInitDialog has no DA file to load unless a test sets a path
        // first.
        g_strDaFile.clear();
        g_strDa6589File.clear();
    }
    ~PageControllerTest() override {
        // Lets a lane that still loops in Lane leave, before the slot table it polls is reset and
        // the fixture's members go away.
        m_release = true;
        ResetSlotTableForTests();
        g_bFreezeElapsed = false;
    }

    Platform MakePlatform() {
        Platform p;
        p.flash = &flash;
        p.clock = &clock;
        p.prompt = &prompt;
        return p;
    }

    PageServices Services() {
        PageServices s;
        // The lane gets its slot number as an argument. It must not ask the page for the current
        // slot, which may have changed by the time the thread runs.
        s.runLane = [this](int n) { Lane(n); };
        s.uploadNckFiles = [this] {
            Note("upload");
            return uploadResult;
        };
        s.dailyNckUpload = [this](const std::tm& t) { dailyTimes.push_back(t); };
        s.checkDiskSpace = [this] { Note("disk"); };
        // Each slot's download handle registers these three, with the slot index as their
        // argument.
        s.pfnRemoteFileLength = RemoteLength;
        s.pfnRemoteFileRead = RemoteRead;
        s.pfnRemoteFileReadPart = RemoteReadPart;
        return s;
    }

    // Runs until stopped (or the test ends), as a lane waiting for its
    // handset does.
    void Lane(int n) {
        {
            // The lock covers just the push. Holding it through the waiting loop would block
            // LaneSlots for as long as the lane runs.
            std::lock_guard<std::mutex> lock(m_mutex);
            laneSlots.push_back(n);
        }
        while (!m_release && LaneAt(n).nStopSignal.load() != STOP_SIGNAL) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A stopped lane leaves the slot as Stop left it.
        if (LaneAt(n).nStopSignal.load() != STOP_SIGNAL) EndLaneSlot(n, false, "lane ended");
    }
    // Returns a copy made under the lock, since lane threads append to the vector while the test
    // reads it.
    std::vector<int> LaneSlots() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return laneSlots;
    }
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        notes.push_back(what);
    }
    // Ports found so far by lanes, as port discovery records them.
    void FindPorts(std::initializer_list<uint16_t> ports) {
        int i = 0;
        // Ports fill the slots from 0 upwards: FindPorts({5, 7}) gives slot 0 port 5, slot 1 port
        // 7 and a count of 2. The count is what makes the page add rows at the next tick.
        for (uint16_t port : ports) LaneAt(i++).nComPort = port;
        TheSlots().nPortCount = static_cast<uint16_t>(ports.size());
    }

    FakeClock clock{kTenOClockMs};
    ScriptedPrompt prompt;
    RecordingFlashLibrary flash;
    test::PlatformGuard m_guard;
    FakePageView view;
    // Read when the upload runs, not when the services are built, so a test can still set it
    // before OnInitDialog.
    bool uploadResult = true;
    std::vector<std::tm> dailyTimes;
    std::vector<std::string> notes;
    std::vector<int> laneSlots;
    std::mutex m_mutex;
    std::atomic<bool> m_release{false};
    // Declared last because it refers to `view` and its services use the fixture's other members;
    // it is therefore destroyed first.
    PageController page{view, Services()};
};

TEST_F(PageControllerTest, InitCreatesHandlesInOrderAndShowsTheNewRow) {
    g_strDa6589File = "/opt/pelmo/tool/6589_MTK_AllInOne_DA.bin";
    uploadResult = false;
    page.OnInitDialog();

    EXPECT_EQ(TheSettings().bUpdateFromFota.load(), 1);
    EXPECT_EQ(view.models, std::vector<std::string>{"Ostrel Q7"});

    // The order matters: two DA handles, then the readback handles of the slots, then ten calls
    // for each slot. With eight slots that is 2 + 8 + 80, plus two debug log calls and one DA
    // load, 93 in all.
    std::vector<std::string> expected = {"FTL_CreateDAHandle", "FTL_CreateDAHandle"};
    for (int i = 0; i < TheSlots().Size(); ++i) expected.push_back("FTL_CreateReadbackHandle");
    for (int i = 0; i < TheSlots().Size(); ++i) {
        expected.insert(expected.end(), {"FTL_CreateDownloadHandle", "FTL_SetRemoteFileCallbacks",
                                         "FTL_CreateAuthHandle", "FTL_LoadAuthFile"});
        for (int k = 0; k < 5; ++k) expected.push_back("FTL_SetRegionAttribute");
        expected.push_back("FTL_ApplyRegionAttributes");
    }
    expected.insert(expected.end(), {"FTL_DebugLogOnA", "FTL_DebugLogOnB"});
    // Only the platform-5 DA path is set.
    expected.push_back("FTL_LoadDAFile");
    EXPECT_EQ(flash.Calls(), expected);

    ASSERT_EQ(flash.callbackArgs.size(), static_cast<size_t>(TheSlots().Size()));
    // The argument is the slot index itself stored in a pointer, not an address, so it must be
    // compared as a number and never dereferenced.
    for (int i = 0; i < TheSlots().Size(); ++i) {
        EXPECT_EQ(reinterpret_cast<intptr_t>(flash.callbackArgs[i]), i);
    }

    ASSERT_EQ(view.columns.size(), static_cast<size_t>(kColumnCount));
    EXPECT_STREQ(view.columns[7].strHeading, "Status");
    // With no port found yet there is a single row, the "New" one that waits for the next handset.
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0], (PageRow{"New", "Ostrel Q7", "N/A", "N/A", "N/A", "00:00:00", "0%",
                                     "use new com port"}));

    // The leftover upload runs before the disk space check, and its failure does not keep that
    // check from running.
    EXPECT_EQ(notes, (std::vector<std::string>{"upload", "disk"}));
    EXPECT_EQ(prompt.Messages(),
              std::vector<std::string>{"Upload NCK failed,please check your net work"});
}

TEST_F(PageControllerTest, InitEmptiesThePool) {
    // A loaded entry is planted as if left from earlier work. Both its state and its handset
    // reference must be gone after the start.
    test::PutPoolEntry(3, PoolState::kLoaded);
    ThePool()[3].strCuRef.Set("QX71EU0100001");
    page.OnInitDialog();
    EXPECT_EQ(ThePool().State(3), PoolState::kFree);
    EXPECT_TRUE(ThePool()[3].strCuRef.Empty());
    EXPECT_TRUE(prompt.Messages().empty());
}

TEST_F(PageControllerTest, StatusLineNamesPortAndLowBattery) {
    struct Case {
        uint16_t port;
        int32_t lowBattery;
        const char* expected;
    };
    // A low battery is mentioned only together with a port: the first row has the flag set but no
    // port and shows the bare status.
    const Case cases[] = {
        {0, 1, "Waiting"},
        {5, 0, "[COM5] Waiting"},
        {5, 1, "[COM5](Low battery!) Waiting"},
    };
    page.OnInitDialog();
    for (const Case& c : cases) {
        LaneAt(0).nComPort = c.port;
        LaneAt(0).bLowBattery = c.lowBattery;
        LaneAt(0).strStatus.Set("Waiting");
        page.OnTimer();
        // The slot's status stays "Waiting" through the three cases while the composed line
        // differs, so the page has to compare the finished line, not just the status.
        ASSERT_FALSE(view.statusLines.empty());
        EXPECT_EQ(view.statusLines.back(), c.expected);
    }
}

TEST_F(PageControllerTest, OnlyChangedTextsAreWritten) {
    page.OnInitDialog();
    LaneAt(0).strStatus.Set("Ready");
    // The first tick fills the view with the slot's texts. Its writes are then forgotten, which
    // gives the next tick a baseline where nothing has changed.
    page.OnTimer();
    view.ForgetWrites();

    page.OnTimer();
    EXPECT_TRUE(view.cellWrites.empty());
    EXPECT_TRUE(view.statusLines.empty());
    EXPECT_TRUE(view.progressWrites.empty());
    // The elapsed label is written every tick.
    EXPECT_EQ(view.elapsedLabels.size(), 1u);

    LaneAt(0).strStatus.Set("ready");  // case matters
    LaneAt(0).nProgress = 40;
    page.OnTimer();
    // Two changed fields give exactly two cell writes, in column order: progress before status.
    // The unchanged cells of the row are not touched.
    ASSERT_EQ(view.cellWrites.size(), 2u);
    EXPECT_EQ(view.cellWrites[0].column, kColumnProgress);
    EXPECT_EQ(view.cellWrites[0].text, "40%");
    EXPECT_EQ(view.cellWrites[1].column, kColumnStatus);
    EXPECT_EQ(view.cellWrites[1].text, "ready");
    EXPECT_EQ(view.statusLines, std::vector<std::string>{"ready"});
    EXPECT_EQ(view.progressWrites, std::vector<int>{40});
}

TEST_F(PageControllerTest, RowsShowSlotFieldsOrNotAvailable) {
    page.OnInitDialog();
    page.OnShowWindow();
    // Slot 1 has no row yet. Its text must still appear when the port found on slot 0 makes the
    // page append the second row.
    LaneAt(1).strStatus.Set("Ready.");
    FindPorts({7});
    LaneAt(0).strCuRef.Set("QX71EU0100001");
    LaneAt(0).strAvailableVer.Set("0011234");
    LaneAt(0).nProgress = 23;
    LaneAt(0).strStatus.Set("Loading SecureRO file from server...");
    page.OnTimer();

    ASSERT_EQ(view.rows.size(), 2u);
    // "N/A" fills the original version, the one field of this slot left empty; the other texts
    // come from the slot.
    EXPECT_EQ(view.rows[0], (PageRow{"COM7", "Ostrel Q7", "QX71EU0100001", "N/A", "0011234",
                                     "00:00:00", "23%", "Loading SecureRO file from server..."}));
    EXPECT_EQ(view.rows[1],
              (PageRow{"New", "Ostrel Q7", "N/A", "N/A", "N/A", "00:00:00", "0%", "Ready."}));
    // The model box shows position 0, the slot whose port was just found.
    EXPECT_EQ(view.portLabels, std::vector<std::string>{"COM7"});

    // What the handset's block held is shown escaped, never raw.
    LaneAt(0).strCuRef.Set("QX\x01\xFF");
    LaneAt(0).strOriginalVer.Set("00\x7F");
    page.OnTimer();
    // A byte that is not printable becomes four characters: a backslash, an x and two upper-case
    // hexadecimal digits, so 0x01 is shown as \x01.
    EXPECT_EQ(view.rows[0][kColumnCuRef], "QX\\x01\\xFF");
    EXPECT_EQ(view.rows[0][kColumnOriginalVer], "00\\x7F");
}

TEST_F(PageControllerTest, RowsKeepTheirOutcomeUntilTheirNextCommand) {
    page.OnInitDialog();
    EXPECT_STREQ(view.columns[kColumnResult].strHeading, "Result");
    FindPorts({5, 7, 9});
    page.OnTimer();
    view.ForgetWrites();

    // Three lanes begin at the same moment and end in three ways after 192 seconds, which is
    // 00:03:12: done, failed with 1014, and stopped.
    for (int n : {0, 1, 2}) BeginLaneFigures(n, 0, MODE_UPGRADE);
    clock.Advance(192 * 1000);
    RecordLaneOutcome(LaneAt(0), 0, "");
    RecordLaneOutcome(LaneAt(1), 1014, "ANDROID failed (Error code = 1014)");
    StopLaneFigures(2);
    LaneAt(0).strStatus.Set("Upgrade finished!");
    LaneAt(1).strStatus.Set("Ready");
    page.OnTimer();
    struct Row {
        int row;
        RowState state;
        const char* text;
        const char* tip;
        const char* status;
    };
    const Row rows[] = {
        {0, RowState::kDone, "Done 00:03:12", "", "Upgrade finished!"},
        {1, RowState::kFailed, "Failed (1014)", "ANDROID failed (Error code = 1014)", "Ready"},
        {2, RowState::kStopped, "Stopped", "", "Ready."},
    };
    // One outcome write for each of the three lanes' rows, in row order, so the loop can use the
    // row number as index.
    ASSERT_EQ(view.outcomeWrites.size(), std::size(rows));
    for (const Row& r : rows) {
        const FakePageView::OutcomeWrite& w = view.outcomeWrites[static_cast<size_t>(r.row)];
        EXPECT_EQ(w.row, r.row);
        EXPECT_EQ(w.outcome.eState, r.state) << r.row;
        EXPECT_EQ(w.outcome.strText, r.text) << r.row;
        EXPECT_EQ(w.outcome.strTip, r.tip) << r.row;
        EXPECT_EQ(view.Cell(r.row, kColumnResult), r.text);
        EXPECT_EQ(view.Cell(r.row, kColumnStatus), r.status) << "the status the lane left stays";
        EXPECT_EQ(view.Cell(r.row, kColumnElapsed), "00:03:12") << "stopped at the lane's end";
    }
    EXPECT_EQ(view.Cell(0, kColumnProgress), "100%") << "a done row keeps its 100 %";
    EXPECT_EQ(view.Cell(1, kColumnProgress), "0%");

    // Time goes on, Stop on the idle failed row, more ticks: every row
    // keeps what it showed.
    clock.Advance(60 * 1000);
    // The click makes the failed row the current one, so that the Stop below reaches a slot with
    // no lane running.
    page.OnClickList(1);
    page.OnStop();
    view.ForgetWrites();
    page.OnTimer();
    EXPECT_EQ(view.Cell(1, kColumnResult), "Failed (1014)");
    // The elapsed time is taken from the moment the lane ended. Another minute on the clock must
    // not change 00:03:12.
    for (int row : {0, 1, 2}) EXPECT_EQ(view.Cell(row, kColumnElapsed), "00:03:12") << row;
    EXPECT_EQ(view.elapsedLabels.back(), "00:03:12");
    EXPECT_TRUE(view.outcomeWrites.empty());

    // The next command on row 0: its download's speed and time left, plain.
    BeginLaneFigures(0, 0, MODE_UPGRADE);
    NoteDownloadProgress(LaneAt(0), 0, 8 * 1048576);
    clock.Advance(2000);
    // 4 MB in 2 seconds is 2.00 MB/s, and the remaining 4 MB need another 2 seconds, hence "0:02
    // left".
    NoteDownloadProgress(LaneAt(0), 4 * 1048576, 8 * 1048576);
    page.OnTimer();
    EXPECT_EQ(view.Cell(0, kColumnResult), "2.00 MB/s, 0:02 left");
    ASSERT_EQ(view.outcomeWrites.size(), 1u);
    // A new command resets the row's outcome to the default. The speed text goes into the result
    // cell without any outcome colour or tip.
    EXPECT_EQ(view.outcomeWrites[0].outcome, RowOutcome{});
}

// Stop during the write: the slot is free at once, but the lane writes on;
// the row and the status line say so, and no command starts on the slot,
// until the write ends and the outcome says how it went.
TEST_F(PageControllerTest, StopDuringAWriteSaysSoUntilTheWriteEnds) {
    page.OnInitDialog();
    FindPorts({5});
    page.OnTimer();
    page.OnUpgrade();
    // The lane must have started before the flags are set, so that the test works on a slot that
    // is really in use.
    ASSERT_TRUE(WaitFor([&] { return LaneSlots().size() == 1; }));
    // The fixture's lane writes nothing, so the test sets the flag that marks a running write. It
    // stays set after the thread has ended, which shows that the page goes by the flag and not by
    // the worker.
    LaneAt(0).bWriting = 1;
    LaneAt(0).strStatus.Set("Download flash now...1.00MB / 5.00MB.");
    page.OnStop();
    ASSERT_TRUE(WaitFor([] { return !LaneWorkerAlive(0); }));  // the fake lane has no write
    const std::string notice = "Finishing the write on COM5: do not unplug";
    clock.Advance(4000);
    page.OnTimer();
    EXPECT_EQ(view.Cell(0, kColumnStatus), notice);
    EXPECT_EQ(view.statusLines.back(), notice);
    // Stop came at second 0 and the clock is at second 4. The time still runs because no outcome
    // has been recorded.
    EXPECT_EQ(view.Cell(0, kColumnElapsed), "00:00:04") << "the lane has not ended";
    ASSERT_FALSE(view.outcomeWrites.empty());
    EXPECT_EQ(view.outcomeWrites.back().outcome.eState, RowState::kFinishingWrite);
    EXPECT_FALSE(view.buttons[PageButton::kUpgrade]);
    EXPECT_FALSE(view.buttons[PageButton::kGetVersion]);
    // Stop is off as well: it was already given, and the write cannot be broken off.
    EXPECT_FALSE(view.buttons[PageButton::kStop]);
    page.OnUpgrade();
    page.OnGetVersion();
    EXPECT_EQ(LaneSlots().size(), 1u) << "no command while the handset is written";

    // The write ends well: the lane records its outcome and leaves.
    RecordLaneOutcome(LaneAt(0), 0, "");
    // The outcome is recorded before the flag is cleared. In the other order a tick in between
    // could find neither a write nor a result.
    LaneAt(0).bWriting = 0;
    page.OnTimer();
    EXPECT_EQ(view.statusLines.back(), "[COM5] Ready");
    EXPECT_EQ(view.Cell(0, kColumnResult), "Done 00:00:04");
    EXPECT_EQ(view.outcomeWrites.back().outcome.eState, RowState::kDone);
    EXPECT_TRUE(view.buttons[PageButton::kUpgrade]);
}

TEST_F(PageControllerTest, NewRowsGrowWithPortsUpToEight) {
    page.OnInitDialog();
    struct Step {
        int ports;
        size_t rows;
    };
    // Two ports found within one tick still give a row each.
    const Step steps[] = {{1, 2}, {3, 4}, {4, 5}, {7, 8}, {8, 8}};
    for (const Step& s : steps) {
        // Slots found in earlier steps get the same port again; just the added ones are new to the
        // page.
        for (int i = 0; i < s.ports; ++i) LaneAt(i).nComPort = static_cast<uint16_t>(10 + i);
        TheSlots().nPortCount = static_cast<uint16_t>(s.ports);
        page.OnTimer();
        EXPECT_EQ(view.rows.size(), s.rows) << s.ports << " ports";
    }
    // With eight ports there is no "New" row left. The row that was "New" has become the eighth
    // port's row, COM17.
    for (int i = 0; i < TheSlots().Size(); ++i) {
        EXPECT_EQ(view.Cell(i, kColumnComPort), "COM" + std::to_string(10 + i));
    }
    EXPECT_EQ(page.RowCount(), TheSlots().Size());
}

// A bench of more lanes: a download handle, with the lane's own index as
// its callbacks' argument, and a row for every lane; a row beyond it is no
// row.
TEST_F(PageControllerTest, ABenchOfMoreLanesHasAHandleAndARowForEach) {
    for (const int lanes : {16, 32}) {
        SCOPED_TRACE(lanes);
        // The size is set after the reset and before OnInitDialog, which creates its handles
        // according to the table's size.
        ResetSlotTableForTests();
        ASSERT_TRUE(TheSlots().SetSize(lanes));
        // The recording library is shared by both rounds, so the arguments of the 16-lane round
        // must go before the 32-lane round is counted.
        flash.callbackArgs.clear();
        FakePageView bench;
        PageController benchPage(bench, Services());
        benchPage.OnInitDialog();
        ASSERT_EQ(flash.callbackArgs.size(), static_cast<size_t>(lanes));
        for (int i = 0; i < lanes; ++i)
            EXPECT_EQ(reinterpret_cast<intptr_t>(flash.callbackArgs[i]), i);

        // For 16 lanes this means 8 ports and 9 rows, 15 ports and 16 rows, then 16 ports and
        // still 16 rows: the "New" row exists only while a slot is free.
        const std::pair<int, size_t> steps[] = {
            {8, 9}, {lanes - 1, static_cast<size_t>(lanes)}, {lanes, static_cast<size_t>(lanes)}};
        for (const auto& [ports, rows] : steps) {
            for (int i = 0; i < ports; ++i) LaneAt(i).nComPort = static_cast<uint16_t>(10 + i);
            TheSlots().nPortCount = static_cast<uint16_t>(ports);
            benchPage.OnTimer();
            EXPECT_EQ(bench.rows.size(), rows) << ports << " ports";
        }
        EXPECT_EQ(bench.Cell(lanes - 1, kColumnComPort), "COM" + std::to_string(10 + lanes - 1));
        benchPage.OnClickList(lanes - 1);
        EXPECT_EQ(benchPage.CurrentSlot(), lanes - 1);
        // Valid rows end at lanes - 1. A click on the next index is ignored and the current slot
        // stays as it was.
        benchPage.OnClickList(lanes);
        EXPECT_EQ(benchPage.CurrentSlot(), lanes - 1) << "no row beyond the bench";
    }
}

TEST_F(PageControllerTest, ElapsedCountsWhileBusyAndStopsAtEachLanesEnd) {
    page.OnInitDialog();
    FindPorts({5, 7});
    // The fields are set by hand, without a thread, so the clock alone decides what the ticks
    // show.
    for (int n : {0, 1}) {
        LaneAt(n).bBusy = 1;
        LaneAt(n).tStart = clock.Now();
        BeginLaneFigures(n, 0, MODE_UPGRADE);
    }
    clock.Advance(5000);
    page.OnTimer();
    EXPECT_EQ(view.elapsedLabels.back(), "00:00:05");
    EXPECT_EQ(view.Cell(0, kColumnElapsed), "00:00:05");

    // Lane 0 ends and its final box waits (the slot is still busy, the old
    // freeze flag set): its time stops, lane 1's runs on.
    RecordLaneOutcome(LaneAt(0), 0, "");
    g_bFreezeElapsed = true;
    // After this step lane 0 stays at the 5 seconds recorded at its end, while lane 1 has reached
    // 8.
    clock.Advance(3000);
    page.OnTimer();
    EXPECT_EQ(view.elapsedLabels.back(), "00:00:05");
    EXPECT_EQ(view.Cell(0, kColumnElapsed), "00:00:05");
    EXPECT_EQ(view.Cell(1, kColumnElapsed), "00:00:08");
    g_bFreezeElapsed = false;
    LaneAt(0).bBusy = 0;
    page.OnTimer();
    EXPECT_EQ(view.Cell(0, kColumnElapsed), "00:00:05") << "kept after the box";

    // Hours of the day part: a lane running 25 hours shows one hour.
    clock.Advance(25 * 3600 * 1000LL);
    page.OnTimer();
    // Lane 1 has run for 25:00:08; the hours wrap at 24, which leaves 01:00:08.
    EXPECT_EQ(view.Cell(1, kColumnElapsed), "01:00:08");

    // A slot that ends without an outcome (no command of its own) shows zero.
    LaneAt(1).bBusy = 0;
    // Dropping the recorded figures leaves an idle slot without start or end, and that must read
    // as zero, not as time since some old start.
    ResetLaneFiguresForTests();
    page.OnClickList(1);
    page.OnTimer();
    EXPECT_EQ(view.Cell(1, kColumnElapsed), "00:00:00");
    EXPECT_EQ(view.elapsedLabels.back(), "00:00:00");
}

TEST_F(PageControllerTest, StepCaptionsFollowTheSlotsStep) {
    page.OnInitDialog();
    struct Case {
        int32_t step;
        int lit;  // -1: none lit
    };
    // Steps 0 to 2 light the caption of the same index. Steps 3 and 4 are known too, but light
    // none.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {4, -1}};
    for (const Case& c : cases) {
        LaneAt(0).nStep = c.step;
        LaneAt(0).bStepDirty = 1;
        view.ForgetWrites();
        page.OnTimer();
        for (int k = 0; k < kCaptionCount; ++k) {
            EXPECT_EQ(view.captionColours[k], k == c.lit ? kCaptionLit : kCaptionUnlit)
                << "step " << c.step << " caption " << k;
        }
        // The dirty flag makes the page write the three caption texts again. The page then clears
        // the flag, so the repaint happens once.
        ASSERT_EQ(view.captionTexts.size(), 3u) << "step " << c.step;
        EXPECT_EQ(view.captionTexts[1].second, "Step 2 / 3: Click Upgrade\nButton");
        EXPECT_EQ(LaneAt(0).bStepDirty.load(), 0);
    }

    // Not dirty: colours again, no repaint.
    view.ForgetWrites();
    page.OnTimer();
    // Colours are set on each tick for a known step; just the texts depend on the flag.
    EXPECT_EQ(view.captionColourWrites, 3);
    EXPECT_TRUE(view.captionTexts.empty());

    // An unknown step leaves the captions alone, dirty or not.
    LaneAt(0).nStep = 5;
    LaneAt(0).bStepDirty = 1;
    view.ForgetWrites();
    page.OnTimer();
    EXPECT_EQ(view.captionColourWrites, 0);
    EXPECT_TRUE(view.captionTexts.empty());
    // The flag is left set because nothing was painted, so the repaint is still due when the slot
    // gets a known step.
    EXPECT_EQ(LaneAt(0).bStepDirty.load(), 1);
}

TEST_F(PageControllerTest, LastRowsStepColoursStand) {
    page.OnInitDialog();
    // One port gives two rows. Both are handled in row order in one tick, and each sets the
    // captions.
    FindPorts({3});
    LaneAt(0).nStep = 2;
    LaneAt(1).nStep = 0;
    page.OnTimer();
    // Slot 0 is current and at step 2, yet caption 0 is lit, because row 1 at step 0 was handled
    // last.
    EXPECT_EQ(view.captionColours[0], kCaptionLit);
    EXPECT_EQ(view.captionColours[2], kCaptionUnlit);
}

TEST_F(PageControllerTest, ButtonsFollowTheCurrentSlot) {
    page.OnInitDialog();
    page.OnTimer();
    EXPECT_TRUE(view.buttons[PageButton::kUpgrade]);
    EXPECT_TRUE(view.buttons[PageButton::kGetVersion]);
    EXPECT_FALSE(view.buttons[PageButton::kStop]);

    LaneAt(0).bBusy = 1;
    page.OnTimer();
    EXPECT_FALSE(view.buttons[PageButton::kUpgrade]);
    EXPECT_FALSE(view.buttons[PageButton::kGetVersion]);
    EXPECT_TRUE(view.buttons[PageButton::kStop]);
    // No lane runs here to clear the flag, so the test does it.
    LaneAt(0).bBusy = 0;
}

TEST_F(PageControllerTest, DailyTriggerGetsTheLocalTimeOfEachTick) {
    page.OnInitDialog();
    clock.SetMs(kDayStartMs + 16 * 3600 * 1000LL);
    page.OnTimer();
    // One tick gives one call, which also shows that OnInitDialog does not call the daily trigger.
    ASSERT_EQ(dailyTimes.size(), 1u);
    EXPECT_EQ(dailyTimes[0].tm_hour, 16);
    EXPECT_EQ(dailyTimes[0].tm_min, 0);
    EXPECT_EQ(dailyTimes[0].tm_sec, 0);
}

// Upload program starts of the real NCK upload, with today's and
// yesterday's file in the output folder.
class CountingOsServices : public test::FakeOsServices {
  public:
    std::vector<std::string> started;
    // Folder and pattern are ignored: whatever is asked for, there is one file of the day before
    // the test's day and one of the day itself.
    std::vector<std::string> ListFolder(const std::string&, const std::string&) override {
        return {"001A2B3C4D5E_tech01_2023-11-13.nck", "001A2B3C4D5E_tech01_2023-11-14.nck"};
    }
    bool StartProgram(const std::string&, const std::vector<std::string>& args) override {
        // Keeps the last argument alone, which is the name of the file to upload. A start without
        // arguments is noted as an empty text.
        started.push_back(args.empty() ? std::string() : args.back());
        return true;
    }
};

TEST(PageDailyUploadTest, UploadsTodaysFileOnceAt16) {
    ResetSlotTableForTests();
    InstallProductTable();
    // One second before 16:00:00, so the first tick falls just short of the daily upload.
    FakeClock clock{kDayStartMs + (15 * 3600 + 59 * 60 + 59) * 1000LL};
    ScriptedPrompt prompt;
    test::FakeFlashLibrary flash;
    CountingOsServices os;
    Platform p;
    p.flash = &flash;
    p.clock = &clock;
    p.prompt = &prompt;
    p.os = &os;
    test::PlatformGuard guard(p);
    // The tool path is a process-wide setting, so the old value is kept and put back at the end.
    const std::string savedToolPath = TheSettings().strToolPath;
    TheSettings().strToolPath = "/opt/pelmo/tool/pelmo";
    g_bNckDailyDone = false;

    FakePageView view;
    // Uses the real page services instead of the fixture's recording ones, so the daily upload
    // itself decides what to start.
    PageController page(view, DefaultPageServices([] {}));
    page.OnInitDialog();  // files of earlier days only
    EXPECT_EQ(os.started, std::vector<std::string>{"001A2B3C4D5E_tech01_2023-11-13.nck"});

    page.OnTimer();  // 15:59:59
    EXPECT_EQ(os.started.size(), 1u);
    clock.Advance(1000);
    // The ticks come at 0, 200, 400, 600 and 800 ms within the same second. Each matches 16:00:00,
    // so the done flag has to stop the second to fifth.
    for (int tick = 0; tick < 5; ++tick) {  // five ticks within 16:00:00
        page.OnTimer();
        clock.Advance(200);
    }
    EXPECT_EQ(os.started, (std::vector<std::string>{"001A2B3C4D5E_tech01_2023-11-13.nck",
                                                    "001A2B3C4D5E_tech01_2023-11-14.nck"}));
    // The loop left the clock at 16:00:01; a day less one second leads to exactly 16:00:00 again.
    // The flag is still set, so no further upload starts.
    clock.Advance(24 * 3600 * 1000LL - 1000);  // the next day's 16:00:00
    page.OnTimer();
    EXPECT_EQ(os.started.size(), 2u);
    EXPECT_TRUE(prompt.Messages().empty());

    TheSettings().strToolPath = savedToolPath;
    g_bNckDailyDone = false;
    ResetSlotTableForTests();
}

TEST_F(PageControllerTest, ClickingRowsSetsLabelModelAndStep) {
    page.OnInitDialog();
    page.OnClickList(0);
    EXPECT_EQ(view.portLabels.back(), "");  // no port known yet
    // A click moves an idle slot from step 0 to step 1.
    EXPECT_EQ(LaneAt(0).nStep.load(), 1);

    FindPorts({3, 4});
    // The tick has to come before the clicks, as it appends the rows for both ports and the "New"
    // one.
    page.OnTimer();
    ASSERT_EQ(view.rows.size(), 3u);

    LaneAt(2).nProductModel = 6;  // from a settings file, outside the table
    LaneAt(2).nStep = 2;
    page.OnClickList(2);
    EXPECT_EQ(page.CurrentSlot(), 2);
    EXPECT_EQ(g_nStatusBarSlot.load(), 2);
    EXPECT_EQ(view.portLabels.back(), "Use new port");
    // Model 6 is not in the table, so the idle "New" row takes over the model of the row above it.
    EXPECT_EQ(LaneAt(2).nProductModel.load(), LaneAt(1).nProductModel.load());
    EXPECT_EQ(view.modelSelection, 0);
    EXPECT_EQ(view.pictures.back(), 359);
    EXPECT_EQ(LaneAt(2).nStep.load(), 2);  // only step 0 moves on
    EXPECT_EQ(LaneAt(2).bStepDirty.load(), 1);

    page.OnClickList(1);
    EXPECT_EQ(view.portLabels.back(), "COM4");
    // The status bar reads its own global slot number, which the click updated together with the
    // page's current slot.
    EXPECT_EQ(StatusBarPortText(), " COM4 ");

    view.ForgetWrites();
    page.OnClickList(-1);  // no selection
    page.OnClickList(3);   // no such row
    // Both clicks are ignored: row 1 stays current and the port label is not even written again.
    EXPECT_EQ(page.CurrentSlot(), 1);
    EXPECT_TRUE(view.portLabels.empty());
}

TEST_F(PageControllerTest, ClickingABusyNewRowLeavesItsLaneAlone) {
    page.OnInitDialog();
    FindPorts({3});
    page.OnTimer();
    // A busy slot may be shown but not changed. In contrast to the idle "New" row, its model 6 and
    // step 0 have to survive the click, since a running lane may be using them.
    LaneAt(1).bBusy = 1;
    LaneAt(1).nProductModel = 6;
    page.OnClickList(1);
    EXPECT_EQ(view.portLabels.back(), "Use new port");
    EXPECT_EQ(LaneAt(1).nProductModel.load(), 6);
    EXPECT_EQ(LaneAt(1).nStep.load(), 0);
    EXPECT_EQ(view.modelSelection, 0);  // shown as the table's only record
    LaneAt(1).bBusy = 0;
}

TEST_F(PageControllerTest, ModelChangeOnBusySlotIsRefused) {
    page.OnInitDialog();
    LaneAt(0).nComPort = 3;
    LaneAt(0).bBusy = 1;
    LaneAt(0).nProductModel = 0;
    // Acts as the technician who has already picked another entry: the box shows the new choice
    // before the page is told, so a refusal must set it back to the slot's model.
    view.modelSelection = 1;
    auto before = flash.Calls();
    // OnInitDialog has already loaded an authentication file for each slot, so the test compares
    // counts before and after instead of expecting zero.
    auto authLoads = std::count(before.begin(), before.end(), "FTL_LoadAuthFile");
    page.SelectProductModel(0);
    EXPECT_EQ(prompt.Messages(),
              std::vector<std::string>{"[COM3] is busy! Don't change product now!"});
    EXPECT_EQ(view.modelSelection, 0);
    auto calls = flash.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FTL_LoadAuthFile"), authLoads);
    LaneAt(0).bBusy = 0;
}

TEST_F(PageControllerTest, ModelChangeSetsSlotRowAndAuthFile) {
    page.OnInitDialog();
    LaneAt(0).nProductModel = 4;
    page.SelectProductModel(0);
    EXPECT_EQ(LaneAt(0).nProductModel.load(), 0);
    EXPECT_EQ(view.pictures.back(), 359);
    // The authentication file belongs to the model, so a change of model has to load it again for
    // the slot's handle.
    EXPECT_EQ(flash.Calls().back(), "FTL_LoadAuthFile");
    EXPECT_TRUE(prompt.Messages().empty());

    // A position the box does not have keeps the slot's model.
    size_t calls = flash.Calls().size();
    // The box has one entry, at position 0. Position 3 must not reach the library or the slot.
    page.SelectProductModel(3);
    EXPECT_EQ(LaneAt(0).nProductModel.load(), 0);
    EXPECT_EQ(flash.Calls().size(), calls);
}

TEST_F(PageControllerTest, ShowWindowShowsTheCurrentSlotsModel) {
    page.OnInitDialog();
    page.OnShowWindow();
    EXPECT_EQ(view.modelSelection, 0);
    EXPECT_EQ(view.pictures.back(), 359);
}

TEST_F(PageControllerTest, UpgradeTwiceStartsOneLaneAndStopEndsIt) {
    page.OnInitDialog();
    page.OnUpgrade();
    // The slot is busy from the first call on, so the second starts no lane and writes no button.
    page.OnUpgrade();
    ASSERT_TRUE(WaitFor([&] { return LaneSlots().size() == 1; }));
    EXPECT_EQ(LaneAt(0).nMode.load(), MODE_UPGRADE);
    EXPECT_EQ(LaneAt(0).nStep.load(), 2);
    EXPECT_EQ(LaneAt(0).bBusy.load(), 1);
    // No tick has run yet, so the single write comes from the command itself: Upgrade goes grey at
    // once instead of at the next tick.
    EXPECT_EQ(view.buttonWrites.size(), 1u);
    EXPECT_EQ(view.buttons[PageButton::kUpgrade], false);

    page.OnTimer();
    EXPECT_TRUE(view.buttons[PageButton::kStop]);

    page.OnStop();
    // Stop frees the slot without waiting for the thread. The thread ends a little later, when its
    // loop sees the signal, hence the wait below.
    EXPECT_EQ(LaneAt(0).bBusy.load(), 0);
    EXPECT_EQ(LaneAt(0).nStopSignal.load(), STOP_SIGNAL);
    ASSERT_TRUE(WaitFor([] { return !LaneWorkerAlive(0); }));
    page.OnTimer();
    EXPECT_EQ(view.statusLines.back(), "Ready");
    EXPECT_EQ(view.Cell(0, kColumnStatus), "Ready");
    EXPECT_TRUE(view.buttons[PageButton::kUpgrade]);
    EXPECT_FALSE(view.buttons[PageButton::kStop]);
    EXPECT_EQ(LaneSlots().size(), 1u);
}

// An Upgrade of a local package that nothing checks tells the technician
// so, each time it starts; one whose files are checked (or refused), or one
// from FOTA, takes the notice away.
TEST_F(PageControllerTest, UpgradeSaysWhenTheLocalPackageIsUnchecked) {
    struct Case {
        const char* name;
        bool fromFota;
        bool manifest;  // a SHA256SUMS in the package
        bool keyNamed;  // PackagePublicKey in the installation
        bool unchecked;
    };
    const Case cases[] = {
        {"no manifest, no key", false, false, false, true},
        {"manifest", false, true, false, false},
        {"key named, no manifest", false, false, true, false},
        {"from FOTA", true, false, false, false},
    };
    const std::string root = ::testing::TempDir() + "/page_notice/";
    std::filesystem::create_directories(root + "bin/data");
    const std::string savedRoot = g_strToolRoot;
    // The tool root is set before OnInitDialog, so the page works in the test's own folder from
    // the start; the old root is put back at the end.
    g_strToolRoot = root;
    page.OnInitDialog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the manifest an earlier case may have left, so each case starts without one.
        std::filesystem::remove(root + "bin/data/" + kPackageManifestName);
        // The manifest holds just an empty line: for the notice it is enough that the file exists.
        if (c.manifest) std::ofstream(root + "bin/data/" + kPackageManifestName) << "\n";
        InstallationSettings install;
        if (c.keyNamed) install.strPackagePublicKey = root + "package.pub";
        InstallInstallation(install);
        TheSettings().bUpdateFromFota = c.fromFota ? 1 : 0;
        // The first Upgrade starts a lane; the second, on the busy slot, is
        // no command and says nothing.
        view.notices.clear();
        page.OnUpgrade();
        page.OnUpgrade();
        // Exactly one notice is expected from two Upgrades. In the checked cases it is an empty
        // text, which wipes a notice shown earlier.
        EXPECT_EQ(view.notices, std::vector<std::string>{c.unchecked ? kUncheckedPackageText : ""});
        page.OnStop();
        // The next case starts a lane on the same slot, so this one's thread must be gone first.
        ASSERT_TRUE(WaitFor([] { return !LaneWorkerAlive(0); }));
    }
    g_strToolRoot = savedRoot;
    InstallInstallation(InstallationSettings{});
    TheSettings().bUpdateFromFota = 1;
    std::filesystem::remove_all(root);
}

TEST_F(PageControllerTest, GetVersionEmptiesVersionsAndServesItsOwnSlot) {
    page.OnInitDialog();
    FindPorts({3});
    // Without this tick there would be no row 1, and the click below would be ignored.
    page.OnTimer();
    page.OnClickList(1);
    LaneAt(1).strCuRef.Set("QX71EU0100001");
    LaneAt(1).strOriginalVer.Set("0011234");
    LaneAt(1).strAvailableVer.Set("0011235");
    page.OnGetVersion();
    // The current slot changes while the lane's thread may not have run yet. The lane must still
    // get slot 1, the one current when the command was given.
    page.OnClickList(0);  // right after the command
    ASSERT_TRUE(WaitFor([&] { return LaneSlots().size() == 1; }));
    EXPECT_EQ(LaneSlots()[0], 1);
    EXPECT_EQ(LaneAt(1).nMode.load(), MODE_GET_VERSION);
    EXPECT_TRUE(LaneAt(1).strCuRef.Empty());
    EXPECT_TRUE(LaneAt(1).strOriginalVer.Empty());
    EXPECT_TRUE(LaneAt(1).strAvailableVer.Empty());
    EXPECT_EQ(LaneAt(0).bBusy.load(), 0);
}

TEST_F(PageControllerTest, ShutDownEndsLanesBeforeHandlesAreFreed) {
    const std::string settingsFile = ::testing::TempDir() + "/page_shutdown.ini";
    // A file left by an earlier run could already hold the expected line and hide a failure to
    // save.
    std::remove(settingsFile.c_str());
    const std::string savedSettingsFile = g_strSettingsFile;
    g_strSettingsFile = settingsFile;
    TheSettings().strUserName.Set("tech01");
    page.OnInitDialog();
    // Two distinct non-null addresses serve as handles. They are set after OnInitDialog, which
    // would otherwise replace them with its own.
    static uint8_t fakeHandles[2];
    LaneAt(0).hDownload = reinterpret_cast<FtlDownloadHandle>(&fakeHandles[0]);
    LaneAt(1).hDownload = reinterpret_cast<FtlDownloadHandle>(&fakeHandles[1]);
    page.OnUpgrade();
    // The lane has to be running when the page shuts down, otherwise the order of ending and
    // freeing would not be tested.
    ASSERT_TRUE(WaitFor([&] { return LaneSlots().size() == 1; }));

    ShutDownPage();
    EXPECT_FALSE(LaneWorkerAlive(0));
    EXPECT_FALSE(flash.destroyedWhileLaneAlive.load());
    // Two handles were set and two destroyed; slots without a download handle add nothing to the
    // count.
    EXPECT_EQ(flash.Destroyed().size(), 2u);
    EXPECT_EQ(LaneAt(0).hDownload, nullptr);

    std::ifstream in(settingsFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The user name was changed in memory alone, so finding it in the file shows that shutting
    // down saves the settings.
    EXPECT_NE(text.find("UserName=tech01"), std::string::npos) << text;
    g_strSettingsFile = savedSettingsFile;
    std::remove(settingsFile.c_str());
}

TEST(StatusBarTest, ShowsPortAndBaudOfTheStatusBarSlot) {
    ResetSlotTableForTests();
    struct Case {
        int32_t baudIndex;
        const char* expected;
    };
    // Indexes 7 and -1 lie outside the table and give the same text as index 0, 921600.
    const Case cases[] = {{0, " 921600 bps "},
                          {3, " 115200 bps "},
                          {6, " 19200 bps "},
                          {7, " 921600 bps "},
                          {-1, " 921600 bps "}};
    // Slot 2 is used because slot 0 is the default; reading the wrong slot would then show up in
    // the port text.
    g_nStatusBarSlot = 2;
    LaneAt(2).nComPort = 12;
    for (const Case& c : cases) {
        LaneAt(2).nBaudIndex = c.baudIndex;
        EXPECT_EQ(StatusBarBaudText(), c.expected);
    }
    EXPECT_EQ(StatusBarPortText(), " COM12 ");
    g_nStatusBarSlot = 0;
    ResetSlotTableForTests();
}

}  // namespace
}  // namespace pelmo
