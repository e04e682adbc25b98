#include "cli/cli_prompt.h"

#include <vector>

namespace pelmo::cli {

namespace {

// Returns at least one line: an empty text gives one empty line, and "a\n" gives "a" and an empty
// one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(
            text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

constexpr const char* kRootingQuestionStart = "Rooting!";

const char* IconTitle(PromptIcon icon) {
    switch (icon) {
        case PromptIcon::Information:
            return "Pelmo (i)";
        case PromptIcon::Warning:
            return "Pelmo (!)";
        case PromptIcon::Error:
            return "Pelmo (x)";
        case PromptIcon::None:
            break;
    }
    return "Pelmo";
}

}  // namespace

// The caller must already hold m_mutex; locking it again here would deadlock.
void CliPrompt::PrintBox(const std::string& title, const std::string& text, const char* answer) {
    // One write under the lock: boxes of two lanes never interleave.
    std::string box = "+-- " + title + " --\n";
    for (const std::string& line : Lines(text)) box += "| " + line + "\n";
    if (answer != nullptr) box += std::string("| -> ") + answer + "\n";
    box += "+--\n";
    std::fputs(box.c_str(), m_out);
    std::fflush(m_out);
    m_bBoxPrinted = true;
}

void CliPrompt::MessageBox(const std::string& text, PromptIcon icon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slotOfThread.find(std::this_thread::get_id());
    // A thread without a slot still gets its box printed, but nothing is kept.
    if (it != m_slotOfThread.end()) m_last[it->second] = LaneBox{text, icon, true};
    PrintBox(IconTitle(icon), text, nullptr);
}

bool CliPrompt::AskYesNo(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lanes' only question is the rooting one; any other (the disk-space
    // guard's) has no flag and is declined, which lets the run go on.
    if (text.rfind(kRootingQuestionStart, 0) != 0) {
        PrintBox("Pelmo (?)", text, "No (no answer on the command line)");
        return false;
    }
    PrintBox("Pelmo (?)", text, m_bAnswerYes ? "Yes (--rooted continue)" : "No (--rooted stop)");
    return m_bAnswerYes;
}

void CliPrompt::BindThreadToSlot(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot < 0 || slot >= kMaxSlots) return;
    m_slotOfThread[std::this_thread::get_id()] = slot;
    m_last[slot] = LaneBox{};
}

void CliPrompt::UnbindThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Thread ids can be reused, so a stale entry could credit a later thread's boxes to this lane.
    // The kept box stays readable.
    m_slotOfThread.erase(std::this_thread::get_id());
}

LaneBox CliPrompt::LastBox(int slot) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot < 0 || slot >= kMaxSlots) return LaneBox{};
    return m_last[slot];
}

}  // namespace pelmo::cli
