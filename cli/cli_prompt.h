// The command line's prompt: a lane's message box is printed on standard
// error as a framed box and closed at once; the rooting question is
// answered from --rooted, any other question with No. Every box a lane shows is kept for its
// report.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/lane/slot_table.h"
#include "core/platform_api/prompt.h"

namespace pelmo::cli {

struct LaneBox {
    std::string text;
    PromptIcon icon = PromptIcon::None;
    bool shown = false;
};

class CliPrompt : public Prompt {
  public:
    CliPrompt(FILE* out, bool answerYes) : m_out(out), m_bAnswerYes(answerYes) {}

    // Any thread; never blocks on the user.
    void MessageBox(const std::string& text, PromptIcon icon) override;
    bool AskYesNo(const std::string& text) override;

    // Called on a lane's thread before its body runs and after it ends, so
    // that the boxes of that thread are the lane's.
    void BindThreadToSlot(int slot);
    void UnbindThread();
    // The last box lane `slot` showed since BindThreadToSlot.
    LaneBox LastBox(int slot) const;
    // True once after any box or question was printed: a live display drawn
    // in place starts again below it.
    bool TakeBoxPrinted() { return m_bBoxPrinted.exchange(false); }

  private:
    void PrintBox(const std::string& title, const std::string& text, const char* answer);

    FILE* m_out;
    const bool m_bAnswerYes;
    std::atomic<bool> m_bBoxPrinted{false};
    mutable std::mutex m_mutex;
    std::unordered_map<std::thread::id, int> m_slotOfThread;
    LaneBox m_last[kMaxSlots];
};

}  // namespace pelmo::cli
