#include "platform/fota/https_fota_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "core/settings/installation_settings.h"
#include "core/settings/private_file.h"
#include "platform/fota/file_digest.h"
#include "platform/fota/fota_codes.h"

namespace pelmo::fota {

namespace fs = std::filesystem;

struct HttpsFotaClient::Query {
    FotaQueryHandle handle = 0;
    QueryRequest request;
    std::atomic<bool> bSubmitted{false};
    std::atomic<bool> bAnswered{false};  // set after the fields below are filled
    QueryAnswer answer;
    FotaHandsetRecord handset;
    FotaPackage package;
    std::vector<FotaFileEntry> entries;
    FotaResult result;
};

struct HttpsFotaClient::Job {
    std::atomic<int32_t> state{kQueued};
    std::atomic<int32_t> progress{0};
    std::atomic<bool> cancel{false};
    std::thread thread;
};

struct HttpsFotaClient::ThreadContext {
    std::shared_ptr<Job> job;
    std::shared_ptr<Query> query;
    // The file the thread reads byte by byte (its place is in
    // t_fotaByteCursor); touched only by the owning thread.
    std::shared_ptr<const MappedFile> reading;
};

namespace {

// Clients alive, so that a thread's end releases what it held in each.
std::mutex g_clientsMutex;
std::set<HttpsFotaClient*> g_clients;

struct ThreadEndHook {
    bool bArmed = false;
    ~ThreadEndHook() {
        if (!bArmed) return;
        std::lock_guard<std::mutex> lock(g_clientsMutex);
        for (HttpsFotaClient* client : g_clients) client->ForgetThread(std::this_thread::get_id());
    }
};
thread_local ThreadEndHook t_threadEnd;

// Requests of a download that run at once, each on a connection of its own.
constexpr size_t kParallelFetches = 6;
// Bytes a whole file's answer writes between two writeback starts.
constexpr uint64_t kWritebackBytes = 8u << 20;
// FetchPiece's range index of a file fetched in one request.
constexpr size_t kWholeFile = SIZE_MAX;
// Bytes read back at a time to hash ranges that landed.
constexpr size_t kHashBlock = 1u << 20;

// Whether the server answers a file's ranges as asked.
enum class RangeService { kUnknown, kRanges, kWhole };

// The ranges a file of `size` bytes is fetched in; none when it goes whole.
std::vector<ByteRange> RangesOf(uint64_t size, const FotaClientConfig& config) {
    std::vector<ByteRange> ranges;
    if (size <= config.nSplitAboveBytes || config.nRangeBytes == 0) return ranges;
    for (uint64_t at = 0; at < size; at += config.nRangeBytes)
        ranges.push_back({at, std::min(config.nRangeBytes, size - at), size});
    return ranges;
}

bool PwriteAll(int fd, const char* data, size_t length, uint64_t at) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// Starts writing bytes that landed to the disk now, so that the fsync that
// ends the file finds little left to wait for. A hint: errors show at the
// fsync.
void StartWriteback(int fd, uint64_t from, uint64_t length) {
    ::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

void RemoveQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Bytes read between two slow-path calls; those behind leave resident memory.
constexpr size_t kReadWindow = 4u << 20;

template <size_t N>
void CopyText(char (&out)[N], const std::string& text) {
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

bool TakeText(const char* text, std::string* out) {
    if (text == nullptr) return false;
    size_t n = strnlen(text, kMaxTextBytes + 1);
    if (n > kMaxTextBytes) return false;
    out->assign(text, n);
    return true;
}

// Progress in thousandths. Every file weighs its size plus one, so empty
// files count too.
int32_t Thousandths(uint64_t done, uint64_t total) {
    if (total == 0) return 1000;
    return static_cast<int32_t>(std::min<uint64_t>(1000, done * 1000 / total));
}

// Whether the stored file matches its manifest entry, hashing in blocks.
bool StoredFileMatches(const std::string& path, const PackageFile& file) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != file.nSize || ec) return false;
    uint64_t total = 0;
    std::string hex;
    if (!Sha256OfFile(path, &total, &hex)) return false;
    return total == file.nSize && hex == file.strSha256;
}

bool SameFiles(const std::vector<PackageFile>& a, const std::vector<PackageFile>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].strName != b[i].strName || a[i].nSize != b[i].nSize ||
            a[i].strSha256 != b[i].strSha256)
            return false;
    return true;
}

}  // namespace

FotaClientConfig FotaClientConfigFrom(const InstallationSettings& settings) {
    FotaClientConfig config;
    config.strBaseUrl = settings.strFotaUrl;
    while (!config.strBaseUrl.empty() && config.strBaseUrl.back() == '/')
        config.strBaseUrl.pop_back();
    config.strCaFile = settings.strCaFile;
    config.strSessionFolder = settings.strFotaSessionFolder;
    return config;
}

HttpsFotaClient::HttpsFotaClient(FotaClientConfig config) : m_config(std::move(config)) {
    m_transport.strBaseUrl = m_config.strBaseUrl;
    while (!m_transport.strBaseUrl.empty() && m_transport.strBaseUrl.back() == '/')
        m_transport.strBaseUrl.pop_back();
    m_transport.strCaFile = m_config.strCaFile;
    m_transport.nConnectTimeoutMs = m_config.nConnectTimeoutMs;
    m_transport.nStallSeconds = m_config.nStallSeconds;
    std::lock_guard<std::mutex> lock(g_clientsMutex);
    g_clients.insert(this);
}

HttpsFotaClient::~HttpsFotaClient() {
    {
        std::lock_guard<std::mutex> lock(g_clientsMutex);
        g_clients.erase(this);
    }
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        jobs.swap(m_jobs);
        for (auto& job : jobs) job->cancel.store(true);
    }
    // Workers may still take m_mutex on their way out, so join unlocked.
    for (auto& job : jobs)
        if (job->thread.joinable()) job->thread.join();
}

void HttpsFotaClient::ForgetThread(std::thread::id id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_threads.find(id);
    if (it == m_threads.end()) return;
    if (it->second->job) it->second->job->cancel.store(true);
    m_threads.erase(it);
}

std::shared_ptr<HttpsFotaClient::ThreadContext> HttpsFotaClient::Context() {
    t_threadEnd.bArmed = true;
    auto& slot = m_threads[std::this_thread::get_id()];
    if (!slot) slot = std::make_shared<ThreadContext>();
    return slot;
}

std::shared_ptr<HttpsFotaClient::Query> HttpsFotaClient::FindAnswered(const FotaResult* result) {
    if (result == nullptr) return nullptr;
    for (auto& [id, ctx] : m_threads)
        if (ctx->query && &ctx->query->result == result && ctx->query->bAnswered.load())
            return ctx->query;
    return nullptr;
}

std::shared_ptr<std::mutex> HttpsFotaClient::SessionLock(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& slot = m_sessionLocks[folder];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

int32_t HttpsFotaClient::StartJob(JobBody body) {
    // m_mutex held by the caller.
    auto ctx = Context();
    if (ctx->job && ctx->job->state.load() < kDone) return kAnotherRequestOnGoing;

    // Join the workers that have finished; they no longer need the lock.
    std::vector<std::shared_ptr<Job>> keep;
    for (auto& job : m_jobs) {
        if (job->state.load() >= kDone) {
            if (job->thread.joinable()) job->thread.join();
        } else {
            keep.push_back(job);
        }
    }
    m_jobs.swap(keep);

    auto job = std::make_shared<Job>();
    job->state.store(kRunning);
    try {
        job->thread = std::thread([job, body = std::move(body)] {
            int32_t rc = body(*job);
            job->state.store(rc);
        });
    } catch (const std::system_error&) {
        return kThreadNotReady;
    }
    m_jobs.push_back(job);
    ctx->job = job;
    return kDone;
}

int32_t HttpsFotaClient::FotaInitialize(const FotaCallbacks* callbacks, int32_t, int32_t, int32_t) {
    if (callbacks == nullptr) return kBadUsage;
    m_signer.SetCallbacks(*callbacks);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bInitialized = true;
    return kDone;
}

int32_t HttpsFotaClient::FotaStart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bInitialized) return kThreadNotReady;
    if (m_transport.strBaseUrl.rfind("https://", 0) != 0) return kConfigFile;
    if (m_config.strSessionFolder.empty()) return kDirectoryNotFound;
    if (!MakePrivateFolders(m_config.strSessionFolder)) return kDirectoryNotFound;
    m_bStarted = true;
    return kDone;
}

FotaQueryHandle HttpsFotaClient::FotaCreateQuery(const char* imei, const char* kind,
                                                 const char* cuRef, const char* versionKey,
                                                 int32_t a, int32_t b) {
    auto query = std::make_shared<Query>();
    QueryRequest& r = query->request;
    if (!TakeText(imei, &r.strImei) || !TakeText(kind, &r.strKind) ||
        !TakeText(cuRef, &r.strCuRef) || !TakeText(versionKey, &r.strVersion))
        return 0;
    r.nA = a;
    r.nB = b;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bStarted) return 0;
    auto ctx = Context();
    // The thread's previous exchange is abandoned: its worker is cancelled
    // and ends on its own, and the thread may start anew at once.
    if (ctx->job && ctx->job->state.load() < kDone) {
        ctx->job->cancel.store(true);
        ctx->job.reset();
    }
    query->handle = m_nextHandle;
    m_nextHandle = m_nextHandle == INT32_MAX ? 1 : m_nextHandle + 1;
    ctx->query = query;
    ctx->reading.reset();
    if (t_fotaByteCursor.reader == ByteReaderId()) t_fotaByteCursor = FotaByteCursor{};
    return query->handle;
}

int32_t HttpsFotaClient::FotaSubmitQuery(FotaQueryHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Query> query;
    for (auto& [id, ctx] : m_threads)
        if (ctx->query && ctx->query->handle == handle) query = ctx->query;
    if (!query || handle == 0) return kBadUsage;
    if (query->bSubmitted.exchange(true)) return kBadUsage;
    int32_t rc = StartJob([this, query](Job& job) { return RunQuery(*query, job); });
    if (rc != kDone) query->bSubmitted.store(false);
    return rc;
}

int32_t HttpsFotaClient::RunQuery(Query& query, Job& job) {
    std::string answerText;
    // Each send is a new request: a signed body is never accepted twice.
    if (!StampRequest(&query.request.nTime, &query.request.strNonce)) return kCallbackFunction;
    int32_t rc = SignedPostForText(m_transport, m_signer, kQueryPath,
                                   EncodeQueryRequest(query.request), job.cancel, &answerText);
    if (rc != kDone) return rc;
    ErrorAnswer error;
    if (DecodeErrorAnswer(answerText, &error) == kDone) return error.nCode;
    rc = DecodeQueryAnswer(answerText, &query.answer);
    if (rc != kDone) return rc;

    CopyText(query.handset.strImei, query.request.strImei);
    CopyText(query.handset.strCuRef, query.request.strCuRef);
    CopyText(query.handset.strVersion, query.request.strVersion);
    query.entries.resize(query.answer.files.size());
    for (size_t i = 0; i < query.answer.files.size(); ++i) {
        CopyText(query.entries[i].strName, query.answer.files[i].strName);
        query.entries[i].nSize = query.answer.files[i].nSize;
        CopyText(query.entries[i].strSha256, query.answer.files[i].strSha256);
    }
    query.package.nFileCount = static_cast<uint32_t>(query.entries.size());
    CopyText(query.package.strVersionName, query.answer.strVersion);
    query.package.pFiles = query.entries.empty() ? nullptr : query.entries.data();
    query.result.pHandset = &query.handset;
    query.result.pPackage = &query.package;
    query.bAnswered.store(true);
    return kDone;
}

int32_t HttpsFotaClient::FotaGetState() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto ctx = Context();
    return ctx->job ? ctx->job->state.load() : kBadUsage;
}

int32_t HttpsFotaClient::FotaGetProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto ctx = Context();
    return ctx->job ? ctx->job->progress.load() : 0;
}

int32_t HttpsFotaClient::FotaGetQueryResult(FotaResult** result) {
    if (result == nullptr) return kBadUsage;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto ctx = Context();
    if (!ctx->query) return kBadUsage;
    if (!ctx->query->bAnswered.load()) return kNoMsg;
    *result = &ctx->query->result;
    return kDone;
}

int32_t HttpsFotaClient::FotaCheckVersion(FotaResult* result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto query = FindAnswered(result);
    if (!query) return kBadUsage;
    return query->answer.strVersion.empty() ? kNoSoftware : kDone;
}

int32_t HttpsFotaClient::OpenSession(const Query& query, const std::string& folder,
                                     std::vector<bool>* verified, Job& job) {
    SessionManifest stored;
    const std::vector<PackageFile>& files = query.answer.files;
    bool same = ReadManifest(folder, &stored) == kDone &&
                stored.strCuRef == query.request.strCuRef &&
                stored.strVersion == query.answer.strVersion && SameFiles(stored.files, files);
    if (!same) {
        // A stale or foreign session under this name: start it afresh.
        if (RemoveSession(folder) != kDone) return kOtherFileSystem;
        SessionManifest fresh{query.request.strCuRef, query.answer.strVersion, files, false};
        int32_t rc = WriteManifest(folder, fresh);
        if (rc != kDone) return rc;
        stored = fresh;
    }
    uint64_t total = 0, done = 0;
    verified->assign(files.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
        if (job.cancel.load()) return kFailed;
        total += uint64_t{files[i].nSize} + 1;
        if (StoredFileMatches(folder + "/" + files[i].strName, files[i])) {
            (*verified)[i] = true;
            done += uint64_t{files[i].nSize} + 1;
        }
    }
    if (done == total && !stored.bComplete) {
        stored.bComplete = true;
        int32_t rc = WriteManifest(folder, stored);
        if (rc != kDone) return rc;
    }
    job.progress.store(Thousandths(done, total));
    return kDone;
}

int32_t HttpsFotaClient::FotaPrepareDownload(FotaResult* result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto query = FindAnswered(result);
    if (!query) return kBadUsage;
    return StartJob([this, query](Job& job) {
        std::string folder = SessionFolderFor(m_config.strSessionFolder, query->request.strCuRef,
                                              query->answer.strVersion);
        auto sessionLock = SessionLock(folder);
        std::lock_guard<std::mutex> held(*sessionLock);
        std::vector<bool> verified;
        return OpenSession(*query, folder, &verified, job);
    });
}

int32_t HttpsFotaClient::FotaDownloadPackage(FotaResult* result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto query = FindAnswered(result);
    if (!query) return kBadUsage;
    return StartJob([this, query](Job& job) { return RunDownload(*query, job); });
}

// What the requests of one download share.
struct HttpsFotaClient::Transfer {
    const Query& query;
    Job& job;
    std::string folder;
    uint64_t totalUnits = 0;
    std::atomic<uint64_t> units{0};
    std::atomic<bool> stop{false};

    void Count(uint64_t more) {
        uint64_t now = units.fetch_add(more) + more;
        job.progress.store(std::min(999, Thousandths(now, totalUnits)));
    }
};

// A file on its way into the session: the temporary file its pieces are
// written into and the digest of the bytes that have landed.
struct HttpsFotaClient::Incoming {
    const PackageFile* file = nullptr;
    std::string temp;
    int fd = -1;
    std::vector<ByteRange> ranges;  // empty: fetched whole

    std::mutex mutex;  // everything below
    std::condition_variable decided;
    RangeService service = RangeService::kUnknown;  // told by the first range's answer
    std::vector<bool> landed;
    size_t hashed = 0;  // ranges [0, hashed) are in the digest
    bool hashing = false;
    EVP_MD_CTX* md = nullptr;

    ~Incoming() {
        if (fd >= 0) ::close(fd);
        EVP_MD_CTX_free(md);
    }
};

int32_t HttpsFotaClient::RunDownload(const Query& query, Job& job) {
    std::string folder = SessionFolderFor(m_config.strSessionFolder, query.request.strCuRef,
                                          query.answer.strVersion);
    auto sessionLock = SessionLock(folder);
    std::lock_guard<std::mutex> held(*sessionLock);
    std::vector<bool> verified;
    int32_t rc = OpenSession(query, folder, &verified, job);
    if (rc != kDone) return rc;
    const std::vector<PackageFile>& files = query.answer.files;
    Transfer transfer{query, job, folder};
    uint64_t done = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        transfer.totalUnits += uint64_t{files[i].nSize} + 1;
        if (verified[i]) done += uint64_t{files[i].nSize} + 1;
    }
    transfer.units.store(done);

    // Every file not yet held, large ones cut into ranges. The pieces go a
    // few at a time, each on a connection of its own, so the set arrives
    // faster than one stream carries it.
    std::vector<std::unique_ptr<Incoming>> incoming;
    // The ranges of large files go first: a file's digest takes its ranges
    // in order, one after the other, and is the longest part of the
    // transfer; the other files arrive meanwhile.
    std::vector<std::pair<Incoming*, size_t>> pieces, wholeFiles;
    for (size_t i = 0; i < files.size(); ++i) {
        if (verified[i]) continue;
        auto in = std::make_unique<Incoming>();
        in->file = &files[i];
        in->temp = folder + "/.part-" + std::to_string(i);
        // The session holds the handset's package: the user's alone.
        in->fd = OpenPrivateFile(in->temp, O_RDWR | O_TRUNC);
        if (in->fd < 0) {
            rc = FileSystemCode(errno);
            for (auto& made : incoming) RemoveQuietly(made->temp);
            return rc;
        }
        in->md = EVP_MD_CTX_new();
        if (!in->md || EVP_DigestInit_ex(in->md, EVP_sha256(), nullptr) != 1) {
            RemoveQuietly(in->temp);
            for (auto& made : incoming) RemoveQuietly(made->temp);
            return kOutOfMemory;
        }
        in->ranges = RangesOf(files[i].nSize, m_config);
        in->landed.assign(in->ranges.size(), false);
        if (in->ranges.empty()) {
            wholeFiles.emplace_back(in.get(), kWholeFile);
        } else {
            for (size_t r = 0; r < in->ranges.size(); ++r) pieces.emplace_back(in.get(), r);
        }
        incoming.push_back(std::move(in));
    }
    pieces.insert(pieces.end(), wholeFiles.begin(), wholeFiles.end());
    std::atomic<size_t> nextPiece{0};
    std::mutex failureMutex;
    int32_t failure = kDone;  // of the request that failed first; the others were stopped
    auto fetcher = [&] {
        for (size_t k = nextPiece++; k < pieces.size() && !transfer.stop.load(); k = nextPiece++) {
            int32_t r = FetchPiece(transfer, *pieces[k].first, pieces[k].second);
            if (r == kDone) continue;
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!transfer.stop.exchange(true)) failure = r;
        }
    };
    std::vector<std::thread> fetchers;
    const size_t parallel = std::min<size_t>(kParallelFetches, pieces.size());
    for (size_t t = 1; t < parallel; ++t) fetchers.emplace_back(fetcher);
    fetcher();
    for (std::thread& t : fetchers) t.join();
    if (failure == kDone && (job.cancel.load() || transfer.stop.load())) failure = kFailed;
    if (failure != kDone) {
        // What did not reach its place goes; what did is checked and kept.
        for (auto& in : incoming) RemoveQuietly(in->temp);
        return failure;
    }
    SessionManifest complete{query.request.strCuRef, query.answer.strVersion, files, true};
    rc = WriteManifest(folder, complete);
    if (rc != kDone) return rc;
    job.progress.store(1000);
    return kDone;
}

int32_t HttpsFotaClient::FetchPiece(Transfer& transfer, Incoming& in, size_t range) {
    const PackageFile& file = *in.file;
    if (range != kWholeFile && range > 0) {
        // The first range's answer tells whether the server serves ranges;
        // when it does not, that answer carries the whole file.
        std::unique_lock<std::mutex> lock(in.mutex);
        while (in.service == RangeService::kUnknown && !transfer.stop.load())
            in.decided.wait_for(lock, std::chrono::milliseconds(50));
        if (transfer.stop.load()) return kDone;
        if (in.service == RangeService::kWhole) return kDone;
    }
    const ByteRange* asked = range == kWholeFile ? nullptr : &in.ranges[range];
    bool whole = asked == nullptr;
    uint64_t written = 0;
    bool tooLong = false, writeFailed = false;
    int writeErrno = 0;
    uint64_t synced = 0;  // bytes handed to writeback (whole answers)
    BodySink sink = [&](const char* data, size_t length) {
        const uint64_t limit = whole ? file.nSize : asked->length;
        // Never take more than the package named.
        if (written + length > limit) {
            tooLong = true;
            return false;
        }
        const uint64_t at = (whole ? 0 : asked->offset) + written;
        if (!PwriteAll(in.fd, data, length, at)) {
            writeFailed = true;
            writeErrno = errno;
            return false;
        }
        if (whole) {
            EVP_DigestUpdate(in.md, data, length);
            if (written + length - synced >= kWritebackBytes) {
                StartWriteback(in.fd, synced, written + length - synced);
                synced = written + length;
            }
        }
        written += length;
        return true;
    };
    uint64_t counted = 0;
    ProgressSink progress = [&](uint64_t received) {
        if (received > counted) {
            transfer.Count(received - counted);
            counted = received;
        }
        if (transfer.job.cancel.load()) transfer.stop.store(true);  // the others see it too
    };
    // Told before the first byte: a range answer, or the whole file.
    bool answeredWhole = false;
    FileRequest request{0,
                        "",
                        transfer.query.request.strImei,
                        transfer.query.request.strCuRef,
                        transfer.query.answer.strVersion,
                        file.strName};
    // Each send is a new request: a signed body is never accepted twice.
    if (!StampRequest(&request.nTime, &request.strNonce)) return kCallbackFunction;
    if (asked != nullptr) {
        bool started = false, wholeRefused = false;
        BodySink decide = [&](const char* data, size_t length) {
            if (!started) {
                started = true;
                whole = answeredWhole;
                // A server that served the first range and not this one.
                if (whole && range != 0) {
                    wholeRefused = true;
                    return false;
                }
                if (range == 0) {
                    std::lock_guard<std::mutex> lock(in.mutex);
                    in.service = whole ? RangeService::kWhole : RangeService::kRanges;
                    in.decided.notify_all();
                }
            }
            return sink(data, length);
        };
        int32_t rc = SignedPost(m_transport, m_signer, kFilePath, EncodeFileRequest(request),
                                decide, progress, transfer.stop, asked, &answeredWhole);
        if (wholeRefused) rc = kProtocolError;
        if (tooLong) rc = kBadCheckSum;
        if (writeFailed) rc = FileSystemCode(writeErrno);
        if (range == 0 && !started && (rc == kInternalError || rc == kProtocolError) &&
            !transfer.stop.load()) {
            // A server that refuses a request for a range (416, 400, ...):
            // the file is asked for whole, the other ranges not at all.
            {
                std::lock_guard<std::mutex> lock(in.mutex);
                in.service = RangeService::kWhole;
                in.decided.notify_all();
            }
            return FetchPiece(transfer, in, kWholeFile);
        }
        if (rc != kDone) return rc;
        if (!whole) {
            if (written != asked->length) return kBadCheckSum;
            StartWriteback(in.fd, asked->offset, asked->length);
            {
                std::lock_guard<std::mutex> lock(in.mutex);
                in.landed[range] = true;
            }
            return HashLanded(transfer, in);
        }
    } else {
        int32_t rc = SignedPost(m_transport, m_signer, kFilePath, EncodeFileRequest(request), sink,
                                progress, transfer.stop);
        if (tooLong) rc = kBadCheckSum;
        if (writeFailed) rc = FileSystemCode(writeErrno);
        if (rc != kDone) return rc;
    }
    // The whole file came in this one answer, hashed as it arrived.
    if (written != file.nSize) return kBadCheckSum;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_DigestFinal_ex(in.md, digest, &digestLen);
    transfer.Count(uint64_t{file.nSize} - counted);
    return Finish(transfer, in, HexOf(digest, digestLen));
}

int32_t HttpsFotaClient::HashLanded(Transfer& transfer, Incoming& in) {
    {
        std::lock_guard<std::mutex> lock(in.mutex);
        if (in.hashing) return kDone;  // the one hashing takes this range too
        in.hashing = true;
    }
    std::vector<unsigned char> block(kHashBlock);
    for (;;) {
        size_t next = 0;
        {
            std::lock_guard<std::mutex> lock(in.mutex);
            if (in.hashed == in.ranges.size() || !in.landed[in.hashed]) {
                in.hashing = false;
                if (in.hashed < in.ranges.size()) return kDone;
                break;
            }
            next = in.hashed;
        }
        // Read back from the page cache: the digest covers the bytes as they
        // lie in the file, whatever order they arrived in.
        const ByteRange& r = in.ranges[next];
        for (uint64_t at = 0; at < r.length;) {
            if (transfer.stop.load()) return kDone;
            size_t want = static_cast<size_t>(std::min<uint64_t>(kHashBlock, r.length - at));
            ssize_t got = ::pread(in.fd, block.data(), want, static_cast<off_t>(r.offset + at));
            if (got <= 0) return got < 0 ? FileSystemCode(errno) : kBadCheckSum;
            EVP_DigestUpdate(in.md, block.data(), static_cast<size_t>(got));
            at += static_cast<uint64_t>(got);
        }
        std::lock_guard<std::mutex> lock(in.mutex);
        ++in.hashed;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_DigestFinal_ex(in.md, digest, &digestLen);
    return Finish(transfer, in, HexOf(digest, digestLen));
}

int32_t HttpsFotaClient::Finish(Transfer& transfer, Incoming& in, const std::string& sha256) {
    const PackageFile& file = *in.file;
    if (sha256 != file.strSha256) return kBadCheckSum;
    // Write errors that only the writeback meets are found here, before the
    // file counts as held.
    if (::fsync(in.fd) != 0) return FileSystemCode(errno);
    ::close(in.fd);
    in.fd = -1;
    const std::string final = transfer.folder + "/" + file.strName;
    std::error_code ec;
    fs::rename(in.temp, final, ec);
    if (ec) return kOtherFileSystem;
    // The file's last unit once it is in place.
    transfer.Count(1);
    RememberVerified(final, file);
    return kDone;
}

void HttpsFotaClient::RememberVerified(const std::string& path, const PackageFile& file) {
    FileIdentity identity;
    if (!IdentityOf(path, &identity)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verified[path] = {identity, file.strSha256};
}

bool HttpsFotaClient::KnownVerified(const std::string& path, const PackageFile& file,
                                    const FileIdentity& identity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_verified.find(path);
    return it != m_verified.end() && it->second.first == identity &&
           it->second.second == file.strSha256;
}

int32_t HttpsFotaClient::FotaReadFileFirstByte(int32_t fileIndex) {
    std::shared_ptr<ThreadContext> ctx;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ctx = Context();
    }
    t_fotaByteCursor = FotaByteCursor{};
    ctx->reading.reset();
    if (!ctx->query || !ctx->query->bAnswered.load()) return kNoMsg;
    const Query& query = *ctx->query;
    if (fileIndex < 0 || static_cast<size_t>(fileIndex) >= query.answer.files.size())
        return kFunctionParameter;
    const PackageFile& file = query.answer.files[static_cast<size_t>(fileIndex)];
    std::string folder = SessionFolderFor(m_config.strSessionFolder, query.request.strCuRef,
                                          query.answer.strVersion);
    // A file this client fetched and checked, unchanged since (same inode,
    // size and modification time), is not hashed a second time.
    const std::string path = folder + "/" + file.strName;
    std::shared_ptr<const MappedFile> mapped;
    int32_t rc = MapVerifiedFile(folder, file, &mapped, [&](const FileIdentity& identity) {
        return KnownVerified(path, file, identity);
    });
    if (rc != kDone) return rc;
    RememberVerified(path, file);
    if (mapped->size() == 0) return 0;
    int32_t first = mapped->data()[0];
    if (mapped->size() > 1) {
        const uint8_t* next = mapped->data() + 1;
        mapped->Prepare(next, kReadWindow);
        t_fotaByteCursor = {ByteReaderId(), next,
                            WindowStop(next, mapped->data() + mapped->size())};
        ctx->reading = std::move(mapped);
    }
    return first;
}

const uint8_t* HttpsFotaClient::WindowStop(const uint8_t* next, const uint8_t* end) {
    // The last byte always takes the slow path, which lets the file go.
    return next + std::min<size_t>(kReadWindow, static_cast<size_t>(end - next) - 1);
}

int32_t HttpsFotaClient::FotaReadFileNextByteAtEdge() {
    FotaByteCursor& cursor = t_fotaByteCursor;
    if (cursor.reader != ByteReaderId() || cursor.next == nullptr) return kBadUsage;
    std::shared_ptr<ThreadContext> ctx;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ctx = Context();
    }
    if (!ctx->reading) {
        cursor = FotaByteCursor{};
        return kBadUsage;
    }
    const MappedFile& file = *ctx->reading;
    const uint8_t* end = file.data() + file.size();
    int32_t byte = *cursor.next++;
    if (cursor.next == end) {
        // The last byte is out: let the file go.
        cursor = FotaByteCursor{};
        ctx->reading.reset();
        return byte;
    }
    file.DropBefore(cursor.next);
    file.Prepare(cursor.next, kReadWindow);
    cursor.stop = WindowStop(cursor.next, end);
    return byte;
}

int32_t HttpsFotaClient::FotaListSessions(int32_t* count, FotaResult** sessions) {
    if (count == nullptr || sessions == nullptr) return kBadUsage;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStarted) return kThreadNotReady;
    }
    std::lock_guard<std::mutex> lock(m_listMutex);
    m_listed = ListSessions(m_config.strSessionFolder);
    size_t n = m_listed.size();
    m_listedHandsets.assign(n, FotaHandsetRecord{});
    m_listedPackages.assign(n, FotaPackage{});
    m_listedResults.assign(n, FotaResult{});
    for (size_t i = 0; i < n; ++i) {
        CopyText(m_listedHandsets[i].strCuRef, m_listed[i].manifest.strCuRef);
        CopyText(m_listedPackages[i].strVersionName, m_listed[i].manifest.strVersion);
        m_listedPackages[i].nFileCount = static_cast<uint32_t>(m_listed[i].manifest.files.size());
        m_listedResults[i].pHandset = &m_listedHandsets[i];
        m_listedResults[i].pPackage = &m_listedPackages[i];
    }
    *count = static_cast<int32_t>(n);
    *sessions = n == 0 ? nullptr : m_listedResults.data();
    return kDone;
}

int32_t HttpsFotaClient::FotaDeleteSession(FotaResult* session) {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        for (size_t i = 0; i < m_listedResults.size(); ++i)
            if (&m_listedResults[i] == session) folder = m_listed[i].strFolder;
    }
    if (folder.empty()) return kBadUsage;
    std::lock_guard<std::mutex> lock(m_mutex);
    return StartJob([this, folder](Job& job) {
        auto sessionLock = SessionLock(folder);
        std::lock_guard<std::mutex> held(*sessionLock);
        job.progress.store(1000);
        return RemoveSession(folder);
    });
}

}  // namespace pelmo::fota
