/*
 * Keeps a list of virtual handsets and runs one-line text commands against it, called in-process
 * or read from a unix socket. Serve accepts a client, checks its uid, collects text up to the
 * first newline, passes it to Handle and writes the answer back before closing; SendCommand is the
 * matching client and takes that close as the end of the answer. Handle and the destructor hold
 * one mutex around the list, while a shutdown command just raises a flag that Serve's loop reads.
 * Unplugged handsets stay listed, so their backing file can still be looked up.
 */
#include "sim/handset/handset_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelmo::sim {
namespace {

// Tested before each read, so a line may overshoot by up to 511 bytes and still be accepted if its
// newline came with that read.
constexpr size_t kMaxLine = 8192;

// Takes "COM12" or plain "12". At most five digits keeps strtoul far from overflow, and the range
// check then refuses 0 and, say, 70000, so the cast to 16 bits loses nothing. `com` is untouched
// on failure.
bool ParseCom(const std::string& text, uint16_t& com) {
    std::string digits = text;
    if (digits.rfind("COM", 0) == 0) digits = digits.substr(3);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    unsigned long v = std::strtoul(digits.c_str(), nullptr, 10);
    if (v == 0 || v > 65535) return false;
    com = static_cast<uint16_t>(v);
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // Must be strictly shorter than sun_path, because the copy below also takes the terminating
    // zero.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "control socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return where SIGPIPE could end the process.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The uid of the process at the other end of a unix socket.
bool PeerUid(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    uid = cred.uid;
    return true;
}

}  // namespace

// Root gets no exception: peer 0 against self 1000 is refused.
bool PeerMayCommand(uid_t peer, uid_t self) {
    return peer == self;
}

// Client and server both fall back to this path, so without --control they meet only when it comes
// out the same for both. An empty XDG_RUNTIME_DIR counts as unset.
std::string DefaultControlSocket() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
        return std::string(dir) + "/pelmo-handset.sock";
    return "/tmp/pelmo-handset-" + std::to_string(::getuid()) + ".sock";
}

HandsetServer::~HandsetServer() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& h : handsets_) h->Unplug();
    handsets_.clear();
}

// Call with mutex_ held. Current numbers are searched first, so a reused COM5 means the handset on
// it now, not an earlier one. The handset stays owned by handsets_.
VirtualHandset* HandsetServer::Find(uint16_t com) {
    for (auto& h : handsets_)
        if (h->State().comNumber == com) return h.get();
    // A handset that has gone keeps its last number (newest first).
    for (auto it = handsets_.rbegin(); it != handsets_.rend(); ++it)
        if ((*it)->State().lastComNumber == com) return it->get();
    return nullptr;
}

std::string HandsetServer::Handle(const std::string& line) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb;
    // The rest of the line is one argument, inner spaces included, so a profile path may contain
    // spaces.
    std::getline(in >> std::ws, arg);
    // Held until the answer is built, loading and plugging included, so commands from several
    // threads run one at a time.
    std::lock_guard<std::mutex> lock(mutex_);

    if (verb == "plug") {
        if (arg.empty()) return "error plug needs a profile path\n";
        HandsetProfile profile;
        std::string error;
        if (!LoadProfile(arg, profile, error)) return "error " + error + "\n";
        auto handset = std::make_unique<VirtualHandset>(std::move(profile), options_);
        // A handset joins the list only after Plug succeeds; otherwise it is destroyed on return.
        if (!handset->Plug(error)) return "error " + error + "\n";
        // Read before the move below leaves `handset` null.
        uint16_t com = handset->State().comNumber;
        handsets_.push_back(std::move(handset));
        return "ok COM" + std::to_string(com) + "\n";
    }
    if (verb == "unplug" || verb == "backing") {
        uint16_t com = 0;
        if (!ParseCom(arg, com)) return "error expected COM<n>\n";
        VirtualHandset* h = Find(com);
        if (!h) return "error no handset on COM" + std::to_string(com) + "\n";
        if (verb == "backing") return "ok " + h->State().backingPath + "\n";
        // Find also returns handsets that have gone. That suits "backing", but here there is
        // nothing left to unplug.
        if (!h->State().plugged) return "error no handset on COM" + std::to_string(com) + "\n";
        h->Unplug();
        return "ok\n";
    }
    if (verb == "list") {
        std::string out;
        for (auto& h : handsets_) {
            // One snapshot serves the whole row. A gone handset's row reads "gone(COM5) <end
            // reason> - <name> <backing path>".
            HandsetState s = h->State();
            out += (s.plugged ? "COM" + std::to_string(s.comNumber)
                              : "gone(COM" + std::to_string(s.lastComNumber) + ")") +
                   " " + (s.plugged ? s.hardwareId : s.endReason) + " " +
                   (s.plugged ? s.devicePath : "-") + " " + h->profile().name + " " +
                   s.backingPath + "\n";
        }
        return out + "ok\n";
    }
    if (verb == "shutdown") {
        shutdown_ = true;
        return "ok\n";
    }
    return "error unknown command \"" + verb + "\"\n";
}

int HandsetServer::Serve(const std::string& path, const std::atomic<bool>& stop,
                         std::string& error) {
    sockaddr_un addr;
    if (!FillAddress(path, addr, error)) return 1;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return 1;
    }
    ::unlink(path.c_str());  // a socket left by a server that died
    // The mask applies while bind creates the socket file and denies group and others access. It
    // is process-wide, so the old value is put back at once.
    mode_t old = ::umask(077);
    int rc = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listener, 8) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(listener);
        return 1;
    }
    while (!stop && !shutdown_) {
        pollfd p{listener, POLLIN, 0};
        // The 100 ms timeout bounds how long an idle server takes to notice `stop`, or a shutdown
        // run through Handle on another thread.
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The socket's mode keeps others out; the peer's uid makes sure of it
        // even when the mode was loosened.
        uid_t peer = 0;
        if (!PeerUid(client, peer) || !PeerMayCommand(peer, ::geteuid())) {
            WriteAll(client, "error commands are taken from the server's own user only\n");
            ::close(client);
            continue;
        }
        // One command per connection; a silent client is dropped after 5 s.
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool complete = false;
        // Clients are served one after another, so the deadline also limits how long a silent one
        // holds up the rest.
        while (!complete && line.size() < kMaxLine && std::chrono::steady_clock::now() < deadline) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
            complete = line.find('\n') != std::string::npos;
        }
        // Text after the first newline is dropped: "list\nshutdown\n" only lists.
        if (complete)
            WriteAll(client, Handle(line.substr(0, line.find('\n'))));
        else
            WriteAll(client, "error incomplete command\n");
        ::close(client);
    }
    ::close(listener);
    ::unlink(path.c_str());
    return 0;
}

bool SendCommand(const std::string& socketPath, const std::string& line, std::string& answer,
                 std::string& error) {
    sockaddr_un addr;
    if (!FillAddress(socketPath, addr, error)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "no handset server at " + socketPath;
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool ok = WriteAll(fd, line + "\n");
    answer.clear();
    while (ok) {
        // Plugging writes a backing file and registers; allow it time.
        pollfd p{fd, POLLIN, 0};
        // The 30 s start anew with each wait, so they limit silence, not the length of the whole
        // answer.
        if (::poll(&p, 1, 30000) <= 0) {
            ok = false;
            break;
        }
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok || answer.empty()) {
        error = "no answer from the handset server at " + socketPath;
        return false;
    }
    return true;
}

}  // namespace pelmo::sim
