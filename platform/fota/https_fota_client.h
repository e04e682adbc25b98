// The FOTA client: version queries, package downloads and the download
// sessions kept on disk, over signed JSON requests on HTTPS (see
// docs/fota-protocol.md).
//
// Every operation that talks to the server or the disk runs on a worker
// thread of the client; the call that starts it returns at once. State,
// progress, the query result and the byte reader belong to the calling
// thread, so lanes run their exchanges side by side without seeing each
// other's. A thread that starts a new query abandons (cancels) its previous
// one; a thread that ends releases what it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_api/fota_client.h"
#include "platform/fota/https_transport.h"
#include "platform/fota/session_store.h"

namespace pelmo {

struct InstallationSettings;

namespace fota {

struct FotaClientConfig {
    std::string strBaseUrl;        // FotaUrl: "https://host[:port][/prefix]"
    std::string strCaFile;         // CaFile
    std::string strSessionFolder;  // FotaSessionFolder
    long nConnectTimeoutMs = 15000;
    long nStallSeconds = 30;
    // Files larger than nSplitAboveBytes travel in ranges of nRangeBytes
    // (the last one shorter), fetched side by side.
    uint64_t nSplitAboveBytes = 16u << 20;
    uint64_t nRangeBytes = 4u << 20;
};

FotaClientConfig FotaClientConfigFrom(const InstallationSettings& settings);

class HttpsFotaClient final : public FotaClient {
  public:
    explicit HttpsFotaClient(FotaClientConfig config);
    // Cancels every running operation and waits for its worker.
    ~HttpsFotaClient() override;
    HttpsFotaClient(const HttpsFotaClient&) = delete;
    HttpsFotaClient& operator=(const HttpsFotaClient&) = delete;

    // Keeps a copy of the callbacks. kBadUsage for a null record.
    int32_t FotaInitialize(const FotaCallbacks* callbacks, int32_t words, int32_t a,
                           int32_t b) override;
    // Creates the session folder. kThreadNotReady before FotaInitialize,
    // kConfigFile for a base URL that is not https, kDirectoryNotFound when
    // the session folder cannot be made.
    int32_t FotaStart() override;

    // 0 before FotaStart or for a missing or over-long text.
    FotaQueryHandle FotaCreateQuery(const char* imei, const char* kind, const char* cuRef,
                                    const char* versionKey, int32_t a, int32_t b) override;
    // Starts the query on a worker; kBadUsage for an unknown handle,
    // kAnotherRequestOnGoing while the thread's previous operation runs.
    int32_t FotaSubmitQuery(FotaQueryHandle query) override;
    // State of the calling thread's latest operation; kBadUsage for none.
    int32_t FotaGetState() override;
    // kNoMsg while the thread's query has no answer yet.
    int32_t FotaGetQueryResult(FotaResult** result) override;
    // kDone when the package names a version, kNoSoftware when not.
    int32_t FotaCheckVersion(FotaResult* result) override;
    // Worker: opens the package's session and counts the files already held
    // and verified into the progress (1000 when all are).
    int32_t FotaPrepareDownload(FotaResult* result) override;
    // Worker: fetches every file not yet held, checks its size and SHA-256
    // (kBadCheckSum on a mismatch, the file is dropped) and completes the
    // session's manifest.
    int32_t FotaDownloadPackage(FotaResult* result) override;
    int32_t FotaGetProgress() override;
    // Map the file on the calling thread, check it against its SHA-256,
    // then hand it out byte by byte from the mapping (no copy), each thread
    // from a place of its own. A byte is 0..255; anything else is a client
    // code (kFunctionParameter, kNoMsg, kFileNotFound, kBadCheckSum,
    // kBadUsage past the end). An empty file reads as one 0. The file is let
    // go with its last byte.
    int32_t FotaReadFileFirstByte(int32_t fileIndex) override;

    // Synchronous scan of the session folder.
    int32_t FotaListSessions(int32_t* count, FotaResult** sessions) override;
    // Worker: removes the session. kBadUsage for a record not of the last
    // listing.
    int32_t FotaDeleteSession(FotaResult* session) override;

    // Called when a thread that used the client ends.
    void ForgetThread(std::thread::id id);

  private:
    struct Query;
    struct Job;
    struct ThreadContext;
    using JobBody = std::function<int32_t(Job&)>;

    std::shared_ptr<ThreadContext> Context();  // m_mutex held
    // Byte reads that reach a window edge or the last byte.
    int32_t FotaReadFileNextByteAtEdge() override;
    static const uint8_t* WindowStop(const uint8_t* next, const uint8_t* end);
    std::shared_ptr<Query> FindAnswered(const FotaResult* result);
    int32_t StartJob(JobBody body);
    std::shared_ptr<std::mutex> SessionLock(const std::string& folder);
    int32_t RunQuery(Query& query, Job& job);
    int32_t OpenSession(const Query& query, const std::string& folder, std::vector<bool>* verified,
                        Job& job);
    int32_t RunDownload(const Query& query, Job& job);
    struct Transfer;
    struct Incoming;
    // One request of the transfer: range `range` of the file, or the whole
    // file for kWholeFile. Ends early once the transfer stops (and stops it
    // when the job is cancelled).
    int32_t FetchPiece(Transfer& transfer, Incoming& file, size_t range);
    // Hashes the ranges of the file that have landed, in order; the last
    // one puts the file in place.
    int32_t HashLanded(Transfer& transfer, Incoming& file);
    // Size and SHA-256 checked, the file made durable and renamed into place.
    int32_t Finish(Transfer& transfer, Incoming& file, const std::string& sha256);
    void RememberVerified(const std::string& path, const PackageFile& file);
    bool KnownVerified(const std::string& path, const PackageFile& file,
                       const FileIdentity& identity);

    const FotaClientConfig m_config;
    TransportConfig m_transport;
    RequestSigner m_signer;

    std::mutex m_mutex;  // everything below
    bool m_bInitialized = false;
    bool m_bStarted = false;
    FotaQueryHandle m_nextHandle = 1;
    std::map<std::thread::id, std::shared_ptr<ThreadContext>> m_threads;
    std::vector<std::shared_ptr<Job>> m_jobs;
    std::map<std::string, std::shared_ptr<std::mutex>> m_sessionLocks;
    // Files this client checked against their SHA-256, as they were then.
    std::map<std::string, std::pair<FileIdentity, std::string>> m_verified;

    std::mutex m_listMutex;  // the last listing
    std::vector<StoredSession> m_listed;
    std::vector<FotaHandsetRecord> m_listedHandsets;
    std::vector<FotaPackage> m_listedPackages;
    std::vector<FotaResult> m_listedResults;
};

}  // namespace fota
}  // namespace pelmo
