// pelmo-sim-server: the maker's servers on loopback, for demos and tests.
//
//   pelmo-sim-server [serve] CONFIG          serve until SIGINT or SIGTERM
//   pelmo-sim-server sign-installer KEY FILE BUILD
//                                      write FILE.release and FILE.release.sig
//   pelmo-sim-server hash-password [ITER]    read a password from standard
//                                            input, print its hash
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "sim/server/installer_signer.h"
#include "sim/server/password_hash.h"
#include "sim/server/sim_server.h"

namespace {

// Returns 2, the exit status for a wrong command line; a command that fails while running gives 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: pelmo-sim-server [serve] CONFIG\n"
                 "       pelmo-sim-server sign-installer KEY FILE BUILD\n"
                 "       pelmo-sim-server hash-password [ITERATIONS] < password\n");
    return 2;
}

// Runs the server on its own threads while this one sleeps in sigwait. Returns 1 when the
// configuration does not load or the server does not start, and 0 after a signal has stopped it.
int Serve(const std::string& configPath) {
    pelmo::sim::SimServerConfig config;
    std::string error;
    if (!pelmo::sim::LoadSimServerConfig(configPath, &config, &error)) {
        std::fprintf(stderr, "pelmo-sim-server: %s\n", error.c_str());
        return 1;
    }
    // Block the signals before any thread starts, then wait for one here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask. A signal therefore stays pending until sigwait takes it,
    // instead of ending the process before Stop has run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Copied first, because the next line moves the configuration into the server.
    const std::string host = config.strHost;
    pelmo::sim::SimServer server(std::move(config));
    if (!server.Start(&error)) {
        std::fprintf(stderr, "pelmo-sim-server: %s\n", error.c_str());
        return 1;
    }
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port: "::1" is
    // printed as "[::1]".
    const bool v6 = host.find(':') != std::string::npos;
    std::printf("pelmo-sim-server listening on https://%s%s%s:%d/\n", v6 ? "[" : "", host.c_str(),
                v6 ? "]" : "", server.Port());
    // Output to a pipe is held in a buffer, so without the flush a parent process waiting for this
    // line would not see it while the server runs.
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
    return 0;
}

int SignInstaller(const std::string& key, const std::string& file, const std::string& build) {
    uint32_t buildNum = 0;
    auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), buildNum);
    // The number must fill the whole argument: "18x" parses as 18 but stops before the end and is
    // refused, as are "", "-1", 0 and values beyond 32 bits.
    if (ec != std::errc() || end != build.data() + build.size() || buildNum == 0) {
        std::fprintf(stderr, "pelmo-sim-server: BUILD must be a positive build number\n");
        return 2;
    }
    std::string error;
    if (!pelmo::sim::WriteReleaseStatement(key, file, buildNum, &error)) {
        std::fprintf(stderr, "pelmo-sim-server: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// A null argument keeps the default iteration count. The hash goes to standard output alone, so it
// can be pasted or piped.
int HashPassword(const char* iterationsText) {
    uint32_t iterations = pelmo::sim::kDefaultHashIterations;
    if (iterationsText != nullptr) {
        const std::string text = iterationsText;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), iterations);
        if (ec != std::errc() || end != text.data() + text.size() || iterations == 0 ||
            iterations > pelmo::sim::kMaxHashIterations) {
            std::fprintf(stderr, "pelmo-sim-server: iterations must be 1..%u\n",
                         pelmo::sim::kMaxHashIterations);
            return 2;
        }
    }
    std::string password;
    // Reads one line without its newline. An empty line counts as an empty password; only input
    // that ends before any character fails.
    if (!std::getline(std::cin, password)) {
        std::fprintf(stderr, "pelmo-sim-server: no password on standard input\n");
        return 1;
    }
    std::string encoded;
    if (!pelmo::sim::MakePasswordHash(password, iterations, &encoded)) {
        std::fprintf(stderr, "pelmo-sim-server: hashing failed\n");
        return 1;
    }
    std::printf("%s\n", encoded.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "serve" && argc == 3) return Serve(argv[2]);
    if (command == "sign-installer" && argc == 5) return SignInstaller(argv[2], argv[3], argv[4]);
    // The count is optional, so both two and three arguments are accepted.
    if (command == "hash-password" && argc <= 3) return HashPassword(argc == 3 ? argv[2] : nullptr);
    // The short form comes after the named commands, so a configuration file called
    // "hash-password" needs an explicit "serve". A leading "-" shows the usage text instead.
    if (argc == 2 && command.front() != '-') return Serve(command);
    return Usage();
}
