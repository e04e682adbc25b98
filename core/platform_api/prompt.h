// How the system talks to the user: message boxes and Yes/No questions.
#pragma once

#include <string>

namespace pelmo {

enum class PromptIcon { None, Information, Warning, Error };

class Prompt {
public:
    virtual ~Prompt() = default;

    // May be called from any thread. Blocks the caller until the user has
    // closed the box; only the calling lane waits, the page keeps running.
    virtual void MessageBox(const std::string& text, PromptIcon icon) = 0;
    // True for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
};

}  // namespace pelmo
