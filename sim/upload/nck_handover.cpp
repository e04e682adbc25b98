#include "sim/upload/nck_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/settings/private_file.h"

namespace pelmo::upload {

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Reads errno, so it must run before a close, unlink or other call can overwrite the cause.
std::string Cause(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = Cause("cannot open", from);
        return false;
    }
    // The record service reads the outbox: in a shared one the file is its
    // group's.
    std::string temp;
    int out = CreatePrivateTemporary(to, &temp);
    if (out < 0) {
        *error = Cause("cannot create", to + ".tmp");
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = Cause("cannot read", from);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAllToFd(out, buffer, static_cast<size_t>(n))) {
            *error = Cause("cannot write", temp);
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) {
        *error = Cause("cannot sync", temp);
        ok = false;
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        *error = Cause("cannot close", temp);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
        *error = Cause("cannot rename to", to);
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

void AppendLog(const std::string& logFile, const std::string& line) {
    if (logFile.empty()) return;
    size_t slash = logFile.rfind('/');
    if (slash != std::string::npos) MakePrivateFolders(logFile.substr(0, slash));
    FILE* log = OpenPrivateStream(logFile, "a");  // names NCK files, which name users
    if (log == nullptr) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(log, "%s %s\n", stamp, line.c_str());
    std::fclose(log);
}

}  // namespace

// The suffix is matched in lower case only, and something must stand before it: ".nck" has 4
// characters and fails, "a.nck" passes. 255 bytes is the usual limit for a file name on Linux.
bool IsPlainNckName(const std::string& name) {
    constexpr const char* kSuffix = ".nck";
    if (name.size() <= std::strlen(kSuffix) || name.size() > 255) return false;
    if (name.compare(name.size() - 4, 4, kSuffix) != 0) return false;
    if (name[0] == '.') return false;
    // Taken as unsigned so that the bytes of UTF-8 letters, 0x80 and up, do not turn negative and
    // count as control characters.
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

HandoverStatus HandOver(const HandoverRequest& request, std::string* error) {
    if (!IsPlainNckName(request.strFileName)) {
        *error = "not a plain NCK file name";
        return kHandoverBadUsage;
    }
    if (request.strOutbox.empty()) {
        *error = "no UploadOutbox in the installation settings";
        AppendLog(request.strLogFile, "refused " + request.strFileName + ": " + *error);
        return kHandoverFailed;
    }
    const std::string from = Join(request.strOutputFolder, request.strFileName);
    const std::string to = Join(request.strOutbox, request.strFileName);
    // The outbox is the record service's: a missing one means the service
    // is not there, which the hand-over must not hide by making it.
    struct stat outbox {};
    if (::stat(request.strOutbox.c_str(), &outbox) != 0) {
        *error = Cause("no outbox", request.strOutbox);
    } else if (!S_ISDIR(outbox.st_mode)) {
        // stat succeeded and left no cause in errno, so one is set for Cause to print.
        errno = ENOTDIR;
        *error = Cause("no outbox", request.strOutbox);
    } else if (CopyFile(from, to, error)) {
        struct stat st {};
        // The copy is already in place, so a failing stat only logs -1 bytes and the result stays
        // kHandoverDone.
        long long size = ::stat(to.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        AppendLog(request.strLogFile, "handed over " + request.strFileName + " (" +
                                          std::to_string(size) + " bytes) to " + request.strOutbox);
        return kHandoverDone;
    }
    // Reached by a missing outbox, an outbox that is no folder and a failed copy, each of which
    // has set *error.
    AppendLog(request.strLogFile, "failed " + request.strFileName + ": " + *error);
    return kHandoverFailed;
}

}  // namespace pelmo::upload
