/*
 * Turns inotify events into a counter that callers compare with an earlier value. The constructor
 * sets the first watches and then starts the thread, which from there on is the only user of the
 * watch list, so that list needs no lock. The thread sleeps in poll() until a folder changes, a
 * retry is due or the destructor writes to the eventfd.
 */
#include "platform/eboot/device_watch.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace pelmo {
namespace {

// A registry entry is written to a temporary file and renamed into place;
// an entry goes by unlink. IN_DELETE_SELF and IN_MOVE_SELF: the folder
// itself went, to be looked for again.
constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DeviceWatch::DeviceWatch(std::vector<std::string> folders) {
    for (std::string& folder : folders)
        if (!folder.empty()) m_folders.push_back(std::move(folder));
    // Runs parallel to m_folders: the same index means the same folder.
    m_watches.assign(m_folders.size(), -1);
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_inotify < 0 || m_stop < 0 || m_folders.empty()) return;
    AddMissing();
    m_thread = std::thread([this] { Run(); });
}

DeviceWatch::~DeviceWatch() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(m_stop, &one, sizeof one);
        (void)ignored;
        // The thread must have ended before the descriptors it polls are closed.
        m_thread.join();
    }
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_stop >= 0) ::close(m_stop);
}

bool DeviceWatch::AddMissing() {
    bool added = false;
    for (size_t i = 0; i < m_folders.size(); ++i) {
        if (m_watches[i] >= 0) continue;
        m_watches[i] = ::inotify_add_watch(m_inotify, m_folders[i].c_str(), kEvents | IN_ONLYDIR);
        added = added || m_watches[i] >= 0;
    }
    return added;
}

void DeviceWatch::Run() {
    alignas(inotify_event) char events[4096];
    for (;;) {
        const bool missing = std::find(m_watches.begin(), m_watches.end(), -1) != m_watches.end();
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        // Waits without limit once every folder is watched; the timeout serves only to retry
        // missing ones.
        int rc = ::poll(fds, 2, missing ? kRetryMs : -1);
        if (rc < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        bool changed = missing && AddMissing();
        if (fds[0].revents & POLLIN) {
            ssize_t n;
            // Reads until the non-blocking descriptor is empty; each filled buffer counts as one
            // change, however many events it holds.
            while ((n = ::read(m_inotify, events, sizeof events)) > 0) {
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                    if (e->mask & IN_IGNORED) {
                        // The folder went (or was replaced): watch it anew.
                        std::replace(m_watches.begin(), m_watches.end(), e->wd, -1);
                    }
                    // Records vary in length: e->len bytes of name, padding included, follow the
                    // fixed part.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
                changed = true;
            }
        }
        if (changed) m_changes.fetch_add(1, std::memory_order_acq_rel);
    }
}

}  // namespace pelmo
