// Lane prompts: boxes shown by the UI thread, blocking only their lane.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QScreen>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/lane/slot_rules.h"
#include "core/lane/slot_table.h"
#include "gui/app/qt_prompt.h"
#include "gui/app/tavrin_app.h"
#include "gui_test_support.h"

namespace pelmo::gui {
namespace {

// Drives QtPrompt from lane threads and from the UI thread, and checks what its boxes carry, where
// they open and how a waiting caller is let go. The shown hook passes a box to Record, which
// appends it to a Shown, and the tests find it there and click its buttons. Lane callers block on
// threads of their own, so the test body keeps the event loop going with WaitFor and reads their
// progress from atomics. A question asked on the UI thread blocks the test body itself, so its
// answer is queued in a ModalDriver before the call.
struct Shown {
    std::vector<QMessageBox*> boxes;
};

// The hook is a plain function pointer, so the collecting Shown travels as arg and must outlive
// the prompt's use of it. The vector has no lock: the UI thread shows the boxes and is also the
// one that reads them.
void Record(QMessageBox* box, void* arg) {
    static_cast<Shown*>(arg)->boxes.push_back(box);
}

// A prompt whose lanes' boxes open over a window of 800 x 400 at (100, 100),
// recording each box shown.
struct PromptOverAWindow {
    PromptOverAWindow() {
        prompt.SetShownHook(&Record, &shown);
        window.setGeometry(100, 100, 800, 400);
        window.show();
        prompt.SetParentWindow(&window);
    }
    // Members are destroyed in reverse order, the window before the prompt, so the prompt has to
    // let go of the window and of a test's row locator first.
    ~PromptOverAWindow() {
        prompt.SetParentWindow(nullptr);
        prompt.SetRowLocator(nullptr);
    }

    // Declared first, so that it is set up before the prompt and the window and torn down after
    // them.
    test::GuiEnvironment env;
    QtPrompt prompt;
    Shown shown;
    QWidget window;
};

TEST(QtPromptTest, SeveralLaneBoxesAtOnceWhileTheUiRuns) {
    QtPrompt prompt;
    Shown shown;
    prompt.SetShownHook(&Record, &shown);
    std::atomic<int> finished{0};
    std::atomic<bool> answer{false};
    std::thread first([&] {
        prompt.MessageBox("[COM3] Upgrade finished", PromptIcon::Information);
        ++finished;
    });
    std::thread second([&] {
        answer = prompt.AskYesNo("rooted handset, go on?");
        ++finished;
    });
    // A plain int is enough, as the timer fires on the UI thread that also reads it.
    int ticks = 0;
    QTimer ui;
    QObject::connect(&ui, &QTimer::timeout, [&] { ++ticks; });
    ui.start(1);
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == 2; }));
    EXPECT_EQ(finished.load(), 0);
    const int before = ticks;
    // Needs at least four more ticks with both boxes open, which could not come if a waiting lane
    // held the event loop.
    ASSERT_TRUE(test::WaitFor([&] { return ticks > before + 3; })) << "the UI thread keeps running";
    for (QMessageBox* box : shown.boxes) {
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Pelmo"));
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
    }
    test::SaveScreenshot(shown.boxes[0], QStringLiteral("lane_report_box"));
    // Answer the question first: the lanes do not wait on each other.
    QMessageBox* question =
        shown.boxes[0]->text().startsWith("rooted") ? shown.boxes[0] : shown.boxes[1];
    QMessageBox* report = question == shown.boxes[0] ? shown.boxes[1] : shown.boxes[0];
    question->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(test::WaitFor([&] { return finished.load() == 1; }));
    // The lane stores its answer before it raises the count, so a count of 1 means the answer is
    // in.
    EXPECT_TRUE(answer.load());
    report->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor([&] { return finished.load() == 2; }));
    // Joined only after both counts are in: a join with a box still open would stop the event loop
    // that its lane waits on.
    first.join();
    second.join();
}

// Two lanes' final boxes: each named by its port, clear of its own row,
// and not one on top of the other.
TEST(QtPromptTest, LaneBoxesCascadeClearOfTheirRows) {
    PromptOverAWindow over;
    QtPrompt& prompt = over.prompt;
    Shown& shown = over.shown;
    // Rows across the window's middle, where a centred box would open.
    auto rowOf = [&](int slot) { return QRect(120, 280 + 20 * slot, 760, 20); };
    prompt.SetRowLocator(rowOf);
    LaneAt(0).nComPort = 3;
    LaneAt(1).nComPort = 4;
    std::atomic<int> answered{0};
    auto lane = [&](int slot) {
        prompt.MessageBox("[COM" + std::to_string(3 + slot) + "] Upgrade finished",
                          PromptIcon::Information);
        ++answered;
    };
    ASSERT_TRUE(StartLaneThread(0, lane));
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == 1; }));
    // Started only once the first box is recorded, so boxes[0] belongs to slot 0 and boxes[1] to
    // slot 1.
    ASSERT_TRUE(StartLaneThread(1, lane));
    ASSERT_TRUE(test::WaitFor([&] { return shown.boxes.size() == 2; }));
    QMessageBox* first = shown.boxes[0];
    QMessageBox* second = shown.boxes[1];
    // The port in the title does not come from the text: the "[COM3]" box of a plain thread in the
    // test above is titled just "Pelmo".
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Pelmo - COM3"));
    EXPECT_EQ(second->windowTitle(), QStringLiteral("Pelmo - COM4"));
    EXPECT_NE(first->pos(), second->pos());
    EXPECT_GE(std::abs(second->y() - first->y()) + std::abs(second->x() - first->x()), 20)
        << "the second leaves the first's title in view";
    EXPECT_FALSE(first->frameGeometry().intersects(rowOf(0)));
    EXPECT_FALSE(second->frameGeometry().intersects(rowOf(1)));
    for (QMessageBox* box : shown.boxes) box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor([&] { return answered.load() == 2; }));
    // The count rises inside the lane body, so a worker may still be on its way out; its end is
    // awaited before the locals it refers to go.
    ASSERT_TRUE(test::WaitFor([] { return !LaneWorkerAlive(0) && !LaneWorkerAlive(1); }));
}

// The final boxes of a bench of 32 lanes: each opens on the screen and on
// no other, also once the cascade has reached the screen's edge.
TEST(QtPromptTest, TheBoxesOfThirtyTwoLanesEachOpenOnAPlaceOfTheirOwn) {
    PromptOverAWindow over;
    ASSERT_TRUE(TheSlots().SetSize(32));
    QtPrompt& prompt = over.prompt;
    Shown& shown = over.shown;
    std::atomic<int> answered{0};
    for (int slot = 0; slot < 32; ++slot) {
        LaneAt(slot).nComPort = static_cast<uint16_t>(40 + slot);
        ASSERT_TRUE(StartLaneThread(slot, [&](int n) {
            prompt.MessageBox("[COM" + std::to_string(40 + n) + "] Upgrade finished",
                              PromptIcon::Information);
            ++answered;
        }));
        // One at a time, as lanes end: each box is placed among those open.
        ASSERT_TRUE(
            test::WaitFor([&] { return shown.boxes.size() == static_cast<size_t>(slot + 1); }));
    }
    const QRect screen = over.window.screen()->availableGeometry();
    std::set<std::pair<int, int>> places;
    for (QMessageBox* box : shown.boxes) {
        // The set folds equal positions into one, so two boxes on the same spot would leave fewer
        // places than boxes.
        places.insert({box->x(), box->y()});
        EXPECT_TRUE(screen.contains(QRect(box->pos(), box->size())))
            << box->windowTitle().toStdString();
    }
    EXPECT_EQ(places.size(), shown.boxes.size()) << "no box opens on another";
    for (QMessageBox* box : shown.boxes) box->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::WaitFor([&] { return answered.load() == 32; }));
    ASSERT_TRUE(test::WaitFor([] {
        for (int slot = 0; slot < 32; ++slot)
            if (LaneWorkerAlive(slot)) return false;
        return true;
    }));
}

TEST(QtPromptTest, QuestionsOnTheUiThreadCanAskOkCancel) {
    QtPrompt prompt;
    Shown shown;
    prompt.SetShownHook(&Record, &shown);
    prompt.SetOkCancelQuestions(true);
    test::ModalDriver driver;
    // Queued before AskYesNo, which does not return on this thread until the box is answered.
    driver.Then([&](QWidget*) {
        ASSERT_FALSE(shown.boxes.empty());
        QMessageBox* box = shown.boxes.back();
        EXPECT_EQ(QApplication::activeModalWidget(), box);
        EXPECT_NE(box->button(QMessageBox::Ok), nullptr);
        EXPECT_NE(box->button(QMessageBox::Cancel), nullptr);
        EXPECT_EQ(box->button(QMessageBox::Yes), nullptr);
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_TRUE(prompt.AskYesNo("you available disk space is 5G less than 5GB."));

    // Escape, pressed as a user does while the application's Escape rule
    // holds, cancels the disk-space question.
    test::GuiEnvironment env;
    CTavrinApp app([&env](std::function<void()>) { return env.Services(); }, &prompt);
    driver.Then([&](QWidget*) {
        QMessageBox* box = shown.boxes.back();
        test::PressKey(box, Qt::Key_Escape);
        // If Escape had no effect, the click on OK still ends the box, so the test fails instead
        // of hanging in AskYesNo.
        if (box->isVisible()) {
            ADD_FAILURE() << "Escape did not cancel the question";
            box->button(QMessageBox::Ok)->click();
        }
    });
    EXPECT_FALSE(prompt.AskYesNo("you available disk space is 5G less than 5GB."));
    EXPECT_TRUE(driver.Done());
    prompt.SetOkCancelQuestions(false);
    app.ExitInstance();
}

TEST(ExitInstanceTest, ReleasesALaneWaitingOnItsBoxAndJoinsIt) {
    test::GuiEnvironment env;
    QtPrompt prompt;
    env.platform.prompt = &prompt;
    // The lane finds its prompt through ThePlatform(), so the changed platform is installed before
    // the lane starts.
    InstallPlatform(env.platform);
    Shown shown;
    prompt.SetShownHook(&Record, &shown);
    std::atomic<bool> laneEnded{false};
    env.laneBody = [&](int slot) {
        ThePlatform().prompt->MessageBox("[COM1] failed", PromptIcon::None);
        EndLaneSlot(slot, false, "failed");
        laneEnded = true;
    };
    CTavrinApp app([&env](std::function<void()>) { return env.Services(); }, &prompt);
    ASSERT_TRUE(StartLane(0, MODE_UPGRADE, env.Services().runLane));
    ASSERT_TRUE(test::WaitFor([&] { return !shown.boxes.empty(); }));
    // Nobody clicks the box. The exit must make MessageBox return before it joins the lane, or the
    // two would wait on each other.
    app.ExitInstance();
    // Read without a wait: the flag is the last thing the lane body sets, so it is true here only
    // if the exit waited for the lane.
    EXPECT_TRUE(laneEnded.load());
    EXPECT_FALSE(LaneWorkerAlive(0));
}

}  // namespace
}  // namespace pelmo::gui
