// A prompt that records every box and answers questions from a script.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_api/prompt.h"

namespace pelmo::test {

// Stands in for the user: boxes and questions are stored in the order they arrive, and answers
// queued beforehand are handed out first in, first out. One mutex guards all the lists, so the
// code under test may prompt from another thread while the test looks on. The getters return
// copies, which later prompts do not change.
class ScriptedPrompt : public Prompt {
public:
    void MessageBox(const std::string& text, PromptIcon icon) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(text);
        m_icons.push_back(icon);
    }
    bool AskYesNo(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_questions.push_back(text);
        // An unscripted question counts as "no": after queuing only true, the first question gets
        // true and the second false.
        if (m_answers.empty()) return false;
        bool answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }

    void QueueAnswer(bool yes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(yes);
    }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<PromptIcon> Icons() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_icons;
    }
    std::vector<std::string> Questions() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_questions;
    }
    // Forgets the boxes and questions so far (a test that runs several lanes).
    void Clear() {
        // Queued answers are kept, so unused ones go to the next questions asked.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
        m_icons.clear();
        m_questions.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<PromptIcon> m_icons;
    std::vector<std::string> m_questions;
    std::deque<bool> m_answers;
};

}  // namespace pelmo::test
