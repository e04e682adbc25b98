/*
 * Fetches the lengths and contents of remote files through libcurl, one blocking transfer per
 * call. A call checks its arguments, prepares a CurlEasy of its own and runs it; reading and
 * downloading also hand libcurl a write callback with a sink on the caller's stack. The callback
 * enforces the size limit while bytes arrive and leaves its reason in the sink, because libcurl
 * only learns that a write was refused. Afterwards the sink's failure is looked at before
 * libcurl's result, and the byte count last.
 */
#include "platform/inet/curl_file_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/inet/inet_status.h"

namespace pelmo::inet {

namespace {

struct BufferSink {
    const CurlEasy* easy = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    uint64_t received = 0;
    bool checkedDeclared = false;
    int failure = kInetOk;
};

size_t WriteToBuffer(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BufferSink*>(user);
    const size_t n = size * count;
    // The declared length is known once body bytes arrive, so a wrong one is refused before
    // anything is copied: with capacity 1000 and a declared 1200, the buffer stays untouched. An
    // undeclared length (-1) passes and the bytes alone decide.
    if (!sink->checkedDeclared) {
        sink->checkedDeclared = true;
        const int64_t declared = sink->easy->DeclaredLength();
        if (declared >= 0 && static_cast<uint64_t>(declared) != sink->capacity) {
            sink->failure = kInetLengthMismatch;
            return 0;
        }
    }
    // received never exceeds capacity, so the subtraction cannot wrap. With capacity 1000 and
    // received 900, a block of 200 is over the 100 left and is refused whole; returning less than
    // the block size makes libcurl abort.
    if (n > sink->capacity - sink->received) {
        sink->failure = kInetLengthMismatch;
        return 0;
    }
    // The test keeps memcpy away from a null buffer, which InetReadFile accepts when the capacity
    // is 0.
    if (n > 0) std::memcpy(sink->buffer + sink->received, data, n);
    sink->received += n;
    return n;
}

// limit and declared are set by the first WriteToFile call. Until then they say nothing about the
// server, which is why checkedDeclared matters after the transfer too.
struct FileSink {
    const CurlEasy* easy = nullptr;
    int fd = -1;
    uint64_t limit = 0;  // bytes the transfer may bring
    int64_t declared = -1;
    uint64_t received = 0;
    bool checkedDeclared = false;
    uint64_t undeclaredCap = 0;
    int failure = kInetOk;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const size_t n = size * count;
    if (!sink->checkedDeclared) {
        sink->checkedDeclared = true;
        sink->declared = sink->easy->DeclaredLength();
        sink->limit =
            sink->declared >= 0 ? static_cast<uint64_t>(sink->declared) : sink->undeclaredCap;
    }
    // The same limit check serves two cases: past a declared length the server broke its word,
    // while without one the file has outgrown undeclaredCap.
    if (n > sink->limit - sink->received) {
        sink->failure = sink->declared >= 0 ? kInetLengthMismatch : kInetTooLarge;
        return 0;
    }
    size_t done = 0;
    // write may take only part of a block or be interrupted by a signal, so the loop goes on from
    // `done` until the block is on file.
    while (done < n) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->failure = kInetLocalFile;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    sink->received += n;
    return n;
}

// Claims every block as handled; without a callback libcurl would write body data to stdout.
size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

bool ValidText(const char* text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

InetConfig InetConfigFromInstallation(const InstallationSettings& settings) {
    InetConfig config;
    config.limits.strCaFile = settings.strCaFile;
    return config;
}

CurlFileLibrary::CurlFileLibrary(InetConfig config) : m_config(std::move(config)) {
    EnsureCurlInitialised();
}

int CurlFileLibrary::InetGetFileLength(const char* url, uint32_t* length, const char* user,
                                       const char* password) {
    if (!ValidText(url) || length == nullptr) return kInetBadArgument;
    CurlEasy easy;
    if (!easy.Valid()) return kInetFailed;
    if (!easy.Prepare(url, m_config.limits, user, password)) return kInetBadArgument;
    curl_easy_setopt(easy.Get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEFUNCTION, DiscardBody);
    const int status = easy.Classify(curl_easy_perform(easy.Get()));
    if (status != kInetOk) return status;
    const int64_t declared = easy.DeclaredLength();
    if (declared < 0) return kInetNoLength;
    // The largest length that fits is 4294967295. A file of 5368709120 bytes is refused here,
    // where a plain cast would report 1073741824.
    if (static_cast<uint64_t>(declared) > std::numeric_limits<uint32_t>::max())
        return kInetTooLarge;
    *length = static_cast<uint32_t>(declared);
    return kInetOk;
}

int CurlFileLibrary::InetReadFile(const char* url, uint32_t* length, uint32_t* read,
                                  uint8_t* buffer, const char* user, const char* password) {
    if (!ValidText(url) || length == nullptr || read == nullptr) return kInetBadArgument;
    if (buffer == nullptr && *length > 0) return kInetBadArgument;
    *read = 0;
    CurlEasy easy;
    if (!easy.Valid()) return kInetFailed;
    if (!easy.Prepare(url, m_config.limits, user, password)) return kInetBadArgument;
    BufferSink sink;
    sink.easy = &easy;
    sink.buffer = buffer;
    sink.capacity = *length;
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEFUNCTION, WriteToBuffer);
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(easy.Get());
    *read = static_cast<uint32_t>(sink.received);
    // The sink's reason goes first: an abort by the callback reaches Classify as
    // CURLE_WRITE_ERROR, which would be reported as a local file problem.
    if (sink.failure != kInetOk) return sink.failure;
    const int status = easy.Classify(code);
    if (status != kInetOk) return status;
    // Catches a body that ends early without a declared length, and an empty one for which the
    // callback had nothing to check.
    if (sink.received != sink.capacity) return kInetLengthMismatch;
    return kInetOk;
}

int CurlFileLibrary::InetDownload(const char* url, const char* localPath, const char* user,
                                  const char* password) {
    if (!ValidText(url) || !ValidText(localPath)) return kInetBadArgument;
    CurlEasy easy;
    if (!easy.Valid()) return kInetFailed;
    if (!easy.Prepare(url, m_config.limits, user, password)) return kInetBadArgument;

    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the target in one step. mkstemp overwrites the X characters in place and therefore
    // needs a writable, terminated buffer.
    std::string pattern = std::string(localPath) + ".part.XXXXXX";
    std::vector<char> tempPath(pattern.begin(), pattern.end());
    tempPath.push_back('\0');
    const int fd = ::mkstemp(tempPath.data());
    if (fd < 0) return kInetLocalFile;

    FileSink sink;
    sink.easy = &easy;
    sink.fd = fd;
    sink.undeclaredCap = m_config.nMaxUndeclaredBytes;
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(easy.Get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(easy.Get());

    int status = sink.failure != kInetOk ? sink.failure : easy.Classify(code);
    if (status == kInetOk && !sink.checkedDeclared) {
        // An empty body never reaches the write callback.
        const int64_t declared = easy.DeclaredLength();
        if (declared > 0) status = kInetLengthMismatch;
    }
    if (status == kInetOk && sink.declared >= 0 &&
        sink.received != static_cast<uint64_t>(sink.declared))
        status = kInetLengthMismatch;
    // The data is forced to disk before the rename, so that localPath does not come to name a file
    // whose contents are still only in memory.
    if (status == kInetOk && ::fsync(fd) != 0) status = kInetLocalFile;
    // The descriptor is closed on every outcome, but a close error counts only if nothing failed
    // earlier; the first reason is kept.
    if (::close(fd) != 0 && status == kInetOk) status = kInetLocalFile;
    if (status == kInetOk && std::rename(tempPath.data(), localPath) != 0) status = kInetLocalFile;
    // Also covers a failed rename, when the temporary name still exists.
    if (status != kInetOk) ::unlink(tempPath.data());
    return status;
}

std::string CurlFileLibrary::InetDescribeStatus(int status) const {
    return std::string(DescribeInetStatus(status)) + " (status " + std::to_string(status) + ")";
}

void CurlFileLibrary::InetGetDllVer(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
    if (a != nullptr) *a = PELMO_VERSION_MAJOR;
    if (b != nullptr) *b = PELMO_VERSION_MINOR;
    if (c != nullptr) *c = PELMO_VERSION_PATCH;
    if (d != nullptr) *d = PELMO_VERSION_TWEAK;
}

std::unique_ptr<FileLibrary> MakeFileLibrary(const InstallationSettings& settings) {
    return std::make_unique<CurlFileLibrary>(InetConfigFromInstallation(settings));
}

}  // namespace pelmo::inet
