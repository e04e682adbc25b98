// Many virtual handsets in one process, and the text commands that plug,
// unplug, list and locate them (from the control socket or in-process).
//
// Commands, one per line; every answer ends with a line "ok ..." or
// "error <text>":
//   plug <profile path>   -> "ok COM<n>"
//   unplug COM<n>         -> "ok"
//   list                  -> one line per handset, then "ok"
//   backing COM<n>        -> "ok <backing file path>" (also of a handset gone)
//   shutdown              -> "ok"; the server ends
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "sim/handset/virtual_handset.h"

namespace pelmo::sim {

class HandsetServer {
  public:
    explicit HandsetServer(HandsetOptions options) : options_(std::move(options)) {}
    // Unplugs every handset (their registry entries and ptys go with them).
    ~HandsetServer();

    // Runs one command line; returns the answer (lines ending in '\n').
    // Thread-safe.
    std::string Handle(const std::string& line);

    // Listens on a unix socket at `path` (created mode 0600, removed at the
    // end) and answers commands of this user only (the peer's uid, by
    // SO_PEERCRED; others get "error" and the connection closes) until `stop` is set or a shutdown
    // command arrives. Returns 0, or 1 when the socket cannot be made.
    int Serve(const std::string& path, const std::atomic<bool>& stop, std::string& error);

  private:
    VirtualHandset* Find(uint16_t com);

    HandsetOptions options_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<VirtualHandset>> handsets_;
    std::atomic<bool> shutdown_{false};
};

// True when a control-socket client of user `peer` may command a server
// run by user `self`: only the same user (whatever the socket's mode).
bool PeerMayCommand(uid_t peer, uid_t self);

// Sends one command to a server's socket and returns its answer; false with
// a message when the server cannot be reached.
bool SendCommand(const std::string& socketPath, const std::string& line, std::string& answer,
                 std::string& error);

// $XDG_RUNTIME_DIR/pelmo-handset.sock, else /tmp/pelmo-handset-<uid>.sock.
std::string DefaultControlSocket();

}  // namespace pelmo::sim
