// Counts the changes of the folders where serial devices appear (the device
// registry, /dev), watched with inotify on a thread of its own, so that a
// port search can look again as soon as a device comes or goes instead of at
// its next poll. A folder that does not exist yet is looked for again every
// kRetryMs; its coming counts as a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pelmo {

class DeviceWatch {
  public:
    static constexpr int kRetryMs = 200;

    // Watches each non-empty folder of `folders`. Without inotify the count
    // never moves.
    explicit DeviceWatch(std::vector<std::string> folders);
    // Stops and joins the thread.
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Moves on at every batch of entries created, removed or renamed in a
    // watched folder. Any thread, non-blocking.
    uint64_t Changes() const { return m_changes.load(std::memory_order_acquire); }

  private:
    void Run();
    // Adds the watches still missing; true when one was added.
    bool AddMissing();

    std::vector<std::string> m_folders;
    std::vector<int> m_watches;  // per folder; -1 while missing
    int m_inotify = -1;
    int m_stop = -1;  // eventfd that ends the thread
    std::atomic<uint64_t> m_changes{0};
    std::thread m_thread;
};

}  // namespace pelmo
