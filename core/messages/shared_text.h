// A text field written by one thread and copied by others. Writers and
// readers hold the field's own lock only for the copy, so the page never
// waits on a lane for longer than a string assignment.
#pragma once

#include <mutex>
#include <string>

namespace pelmo {

class SharedText {
public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    void Set(std::string text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.swap(text);
    }
    std::string Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    bool Empty() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text.empty();
    }
    void Clear() { Set(std::string()); }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

}  // namespace pelmo
