// History queries off the caller's thread: the caller goes on while a query
// waits on its store, each answer comes once, and the tool can wait for
// every query before its history goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/history/history_report.h"
#include "tests/support/platform_guard.h"
#include "tests/support/scripted_history.h"

namespace pelmo {
namespace {

struct Answer {
    int status = -1;
    size_t attempts = 0;
    std::string cause;
    std::thread::id thread;
};

TEST(HistoryQuery, RunsOffTheCallersThreadAndEveryAnswerComesOnce) {
    test::ScriptedHistory history;
    history.answer.resize(2);
    history.status = 1;
    history.cause = "server away; only this bench's own attempts are shown";
    Platform platform;
    platform.history = &history;
    test::PlatformGuard guard(platform);

    std::mutex mutex;
    std::vector<Answer> answers;
    auto done = [&](int status, std::vector<AttemptRecord> attempts, std::string cause) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back({status, attempts.size(), cause, std::this_thread::get_id()});
    };
    // Both start while the store keeps the first one waiting.
    StartHistoryQuery(HistoryFilter{}, done);
    ASSERT_TRUE(history.WaitAsked(1));
    StartHistoryQuery(HistoryFilter{}, done);
    ASSERT_TRUE(history.WaitAsked(2));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(answers.empty()) << "the caller went on while the queries wait";
    }
    history.Answer();
    WaitForHistoryQueries();
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer& a : answers) {
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.attempts, 2u);
        EXPECT_EQ(a.cause, history.cause);
        EXPECT_NE(a.thread, std::this_thread::get_id());
    }
    WaitForHistoryQueries();  // nothing left: returns at once
}

TEST(HistoryQuery, WithoutAHistoryTheAnswerSaysSo) {
    test::PlatformGuard guard(Platform{});
    std::atomic<int> status{-1};
    std::string cause;
    StartHistoryQuery(HistoryFilter{}, [&](int s, std::vector<AttemptRecord>, std::string c) {
        cause = c;
        status = s;
    });
    WaitForHistoryQueries();
    EXPECT_NE(status.load(), 0);
    EXPECT_EQ(cause, "no upgrade history in this installation");
}

}  // namespace
}  // namespace pelmo
