// An upgrade history whose queries wait, as a connection to a server that
// is away waits for its timeout, until the test lets them answer; then each
// answers with `answer`, `status` and `cause`. The journal's writes succeed
// and keep nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/upgrade_history.h"

namespace pelmo::test {

class ScriptedHistory : public UpgradeHistory {
  public:
    std::vector<AttemptRecord> answer;
    int status = 0;
    std::string cause;

    int HistoryOpen(std::vector<AttemptRecord>*, std::string*) override { return 0; }
    int HistoryBeginAttempt(AttemptRecord*, std::string*) override { return 0; }
    int HistoryStageChange(const AttemptRecord&, bool, std::string*) override { return 0; }
    int HistoryEndAttempt(const AttemptRecord&, std::string*) override { return 0; }
    int HistoryLastUpgrade(const std::string&, int64_t, AttemptRecord*, bool* found,
                           std::string*) override {
        *found = false;
        return 0;
    }
    std::string HistoryDescription() override { return "scripted history"; }
    int HistoryQuery(const HistoryFilter&, std::vector<AttemptRecord>* out,
                     std::string* causeOut) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nAsked;
        m_changed.notify_all();
        // Bounded, so that a caller that waits on the query where it must
        // not fails its test instead of hanging it.
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_bAnswer; });
        *out = answer;
        if (causeOut != nullptr) *causeOut = cause;
        return status;
    }

    // Queries begun so far.
    int Asked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nAsked;
    }
    // Waits until `count` queries have begun.
    bool WaitAsked(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_nAsked >= count; });
    }
    // Every query waiting and every later one answers.
    void Answer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bAnswer = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_nAsked = 0;
    bool m_bAnswer = false;
};

}  // namespace pelmo::test
