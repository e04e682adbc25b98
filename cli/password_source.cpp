/*
 * Fetches the password from the environment or, when the variable is absent, from the terminal.
 * ReadPassword clears the caller's string, fills it from one of the two and refuses an empty
 * result. The caller owns the text and wipes it with WipeText when done.
 */
#include "cli/password_source.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace pelmo::cli {

void WipeText(std::string* text) {
    // Writes through a volatile pointer may not be optimised away, though nothing reads the zeros.
    volatile char* p = text->data();
    for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
    text->clear();
}

namespace {

bool ReadFromTerminal(std::string* password, std::string* error) {
    // Opening the terminal itself keeps the prompt working when standard input or output is
    // redirected.
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        *error = std::string("no password: set ") + kPasswordVariable + " or run on a terminal";
        return false;
    }
    static const char kAsk[] = "Password: ";
    ssize_t ignored = ::write(tty, kAsk, sizeof kAsk - 1);
    (void)ignored;
    termios saved{};
    bool restore = ::tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the Enter key's newline, so later output starts on its own line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    bool ok = true;
    for (;;) {
        char c;
        ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR) {
            ok = false;
            *error = "password entry interrupted";
            break;
        }
        // End of input or another read error counts as Enter: what was typed so far is the
        // password.
        if (n <= 0 || c == '\n' || c == '\r') break;
        password->push_back(c);
    }
    if (restore) ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return ok;
}

}  // namespace

bool ReadPassword(std::string* password, std::string* error) {
    password->clear();
    // /proc/<pid>/environ shows the block the process started with, not the
    // environ array: every entry of the variable, name included, is wiped
    // in place once it is out of the array.
    const std::string prefix = std::string(kPasswordVariable) + "=";
    // The pointers are collected first, because unsetenv takes them out of environ.
    std::vector<char*> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) entries.push_back(*e);
    }
    if (!entries.empty()) {
        // The copy must precede the wipe below; of several entries the first counts.
        password->assign(entries.front() + prefix.size());
        ::unsetenv(kPasswordVariable);
        for (char* entry : entries) {
            volatile char* p = entry;
            for (size_t i = 0, n = std::strlen(entry); i < n; ++i) p[i] = 0;
        }
    } else if (!ReadFromTerminal(password, error)) {
        WipeText(password);
        return false;
    }
    if (password->empty()) {
        *error = "empty password";
        return false;
    }
    return true;
}

}  // namespace pelmo::cli
