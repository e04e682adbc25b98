// Events recorded by several threads, in the order they were recorded; a
// test waits for a number of them and reads them back.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo::test {

class EventLog {
  public:
    void Add(std::string e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    // Waits until at least `count` events were recorded.
    void WaitFor(size_t count) const {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_events.size() >= count) return;
            }
            std::this_thread::yield();
        }
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

}  // namespace pelmo::test
