// pelmo-handset: runs virtual handsets and talks to a running server.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/eboot/device_registry.h"
#include "sim/handset/flash_store.h"
#include "sim/handset/handset_server.h"

namespace {

// The only link between the signal handler and the server: Serve polls it and returns once it is
// set.
std::atomic<bool> g_stop{false};

// Does no more than store the flag, as little else may be done inside a signal handler; unplugging
// happens later, in normal code.
void OnSignal(int) {
    g_stop = true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: pelmo-handset serve [--control SOCKET] [--registry DIR] [--work DIR]\n"
                 "       pelmo-handset plug PROFILE [--control SOCKET]\n"
                 "       pelmo-handset unplug COMn [--control SOCKET]\n"
                 "       pelmo-handset list [--control SOCKET]\n"
                 "       pelmo-handset dump (--com N | --backing FILE)\n"
                 "                          (--address A --length L | --region NAME) OUT\n"
                 "                          [--control SOCKET]\n");
    return 2;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal: "0x1000" gives 4096 and "010" gives 8. A
// leading minus is refused because strtoull would wrap "-1" to the largest value. errno is cleared
// first, since strtoull sets it on overflow but does not reset it on success.
bool ParseU64(const std::string& s, uint64_t& out) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// Splits "--flag value" pairs from positional words.
struct Args {
    std::vector<std::string> words;
    // Names keep their dashes, so lookups are written Get("--com").
    std::vector<std::pair<std::string, std::string>> flags;
    bool ok = true;
    // The first of repeated flags wins. An absent flag and one given an empty value both come back
    // as an empty string.
    std::string Get(const std::string& name) const {
        for (auto& [k, v] : flags)
            if (k == name) return v;
        return {};
    }
};

// "--com 5 --region boot out.bin" gives two flags and the word "out.bin". A flag takes the next
// argument whatever it looks like, even another "--name"; one with nothing after it clears `ok`,
// and main prints the usage.
Args Split(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            if (i + 1 >= argc) {
                a.ok = false;
                break;
            }
            a.flags.emplace_back(s, argv[++i]);
        } else {
            a.words.push_back(s);
        }
    }
    return a;
}

// Turns a server answer into output and an exit code. Result lines go to stdout and errors to
// stderr, so scripts can capture stdout: "ok COM5" prints "COM5" and returns 0, a bare "ok" prints
// nothing more.
int Remote(const std::string& socket, const std::string& line) {
    std::string answer, error;
    if (!pelmo::sim::SendCommand(socket, line, answer, error)) {
        std::fprintf(stderr, "pelmo-handset: %s\n", error.c_str());
        return 1;
    }
    // The closing line says how it went; the lines before are the result.
    std::vector<std::string> lines;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) return 1;
    for (size_t i = 0; i + 1 < lines.size(); ++i) std::printf("%s\n", lines[i].c_str());
    const std::string& last = lines.back();
    if (last == "ok") return 0;
    if (last.rfind("ok ", 0) == 0) {
        std::printf("%s\n", last.substr(3).c_str());
        return 0;
    }
    std::fprintf(stderr, "pelmo-handset: %s\n", last.c_str());
    return 1;
}

// Reads the backing file directly and asks the server only for its path. With --backing no server
// is needed, and that flag wins over --com.
int Dump(const Args& a, const std::string& socket) {
    if (a.words.size() != 1) return Usage();
    std::string backing = a.Get("--backing");
    if (backing.empty()) {
        std::string com = a.Get("--com");
        if (com.empty()) return Usage();
        std::string answer, error;
        if (!pelmo::sim::SendCommand(socket, "backing COM" + com, answer, error)) {
            std::fprintf(stderr, "pelmo-handset: %s\n", error.c_str());
            return 1;
        }
        if (answer.rfind("ok ", 0) != 0) {
            std::fprintf(stderr, "pelmo-handset: %s", answer.c_str());
            return 1;
        }
        // Cuts the path out from between "ok " and the newline: in "ok /tmp/x\n" the newline is at
        // 9, so 6 characters are taken from index 3.
        backing = answer.substr(3, answer.find('\n') - 3);
    }
    uint64_t address = 0, length = 0;
    std::string region = a.Get("--region");
    if (!region.empty()) {
        // Each entry is a name, an address and a length, the numbers in decimal. With "boot 0
        // 4096" followed by "boot 8192 1024", the dump covers 1024 bytes from 8192.
        std::ifstream list(backing + ".regions");
        std::string name;
        uint64_t ra = 0, rl = 0;
        bool found = false;
        while (list >> name >> ra >> rl)  // the last download of the region wins
            if (name == region) {
                address = ra;
                length = rl;
                found = true;
            }
        if (!found) {
            std::fprintf(stderr, "pelmo-handset: region %s was never downloaded\n", region.c_str());
            return 1;
        }
    } else if (!ParseU64(a.Get("--address"), address) || !ParseU64(a.Get("--length"), length)) {
        return Usage();
    }
    pelmo::sim::FlashStore flash;
    std::string error;
    if (!flash.Open(backing, false, error)) {
        std::fprintf(stderr, "pelmo-handset: %s\n", error.c_str());
        return 1;
    }
    // Checked before the output is opened, so a bad range does not truncate an existing file.
    if (!flash.InUserArea(address, length)) {
        std::fprintf(stderr, "pelmo-handset: range outside the user area (%llu bytes)\n",
                     static_cast<unsigned long long>(flash.userSize()));
        return 1;
    }
    std::ofstream out(a.words[0], std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> buffer(1 << 20);
    // Copies in pieces of at most 1 MiB, so memory use does not grow with the length; 2.5 MiB
    // takes three rounds, the last of half a MiB. A failed open or write ends the loop through
    // `out`.
    for (uint64_t done = 0; out && done < length;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        if (!flash.Read(address + done, {buffer.data(), n})) {
            std::fprintf(stderr, "pelmo-handset: cannot read %s\n", backing.c_str());
            return 1;
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    // Catches a failed open, write or final flush alike, since a stream that has failed stays
    // failed.
    if (!out.flush()) {
        std::fprintf(stderr, "pelmo-handset: cannot write %s\n", a.words[0].c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exit codes are 0 for success, 1 for a failed operation and 2 for wrong usage.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    Args a = Split(argc, argv, 2);
    if (!a.ok) return Usage();
    std::string socket = a.Get("--control");
    if (socket.empty()) socket = pelmo::sim::DefaultControlSocket();

    if (command == "serve") {
        if (!a.words.empty()) return Usage();
        // Zeroed, so SA_RESTART is not set and a signal interrupts a waiting poll.
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        pelmo::sim::HandsetOptions options;
        options.registryFolder = a.Get("--registry");
        options.workFolder = a.Get("--work");
        std::string problem;
        // Done before the server exists, so an unusable folder is reported without creating a
        // socket.
        if (!pelmo::registry::PrepareRegistryFolder(options.registryFolder.empty()
                                                        ? pelmo::registry::DefaultRegistryFolder()
                                                        : options.registryFolder,
                                                    &problem)) {
            std::fprintf(stderr, "pelmo-handset: %s\n", problem.c_str());
            return 1;
        }
        pelmo::sim::HandsetServer server(options);
        std::string error;
        // Blocks until a signal or a shutdown command. Handsets still plugged are unplugged by the
        // server's destructor as this block returns.
        int rc = server.Serve(socket, g_stop, error);
        if (rc != 0) std::fprintf(stderr, "pelmo-handset: %s\n", error.c_str());
        return rc;
    }
    if (command == "plug" && a.words.size() == 1) {
        std::string path = a.words[0];
        // The server opens the file relative to its own working directory, so a relative path is
        // completed here: "a.json" typed in /work is sent as "/work/a.json". getcwd allocates the
        // buffer, hence the free; should it fail, the path goes out as typed.
        if (path[0] != '/') {
            char* cwd = ::getcwd(nullptr, 0);
            if (cwd) path = std::string(cwd) + "/" + path;
            std::free(cwd);
        }
        return Remote(socket, "plug " + path);
    }
    if (command == "unplug" && a.words.size() == 1) return Remote(socket, "unplug " + a.words[0]);
    if (command == "list" && a.words.empty()) return Remote(socket, "list");
    if (command == "dump") return Dump(a, socket);
    return Usage();
}
