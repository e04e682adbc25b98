// Signed HTTPS POSTs of the FOTA client on libcurl. TLS peer and host
// verification are always on; the CA bundle comes from the configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/platform_api/fota_client.h"

namespace pelmo::fota {

struct TransportConfig {
    std::string strBaseUrl;  // "https://host[:port]/prefix", no trailing "/"
    std::string strCaFile;   // PEM bundle the server is verified against
    long nConnectTimeoutMs = 15000;
    long nStallSeconds = 30;  // below 1 byte/s for this long ends a transfer
    long nTotalTimeoutSec = 3600;
};

// Signs request bodies through the tool's callbacks. The three callbacks are
// called as one unit under a lock, so the key identifier always names the
// key that made the signature even when several threads sign at once.
class RequestSigner {
  public:
    void SetCallbacks(const FotaCallbacks& callbacks);
    // kDone and the three header values, or kCallbackFunction.
    int32_t Sign(const std::string& body, std::string* signatureHex, uint32_t* keyId,
                 uint32_t* clientId);

  private:
    std::mutex m_mutex;
    FotaCallbacks m_callbacks;
};

// The client code of an HTTP answer other than 200: kNotAuthorized for 403;
// else the code of a valid error answer body; else kServerBusy for 503,
// kFileNotFound for 404 and kInternalError for every other status.
int32_t MapHttpStatus(long status, const std::string& errorBody);

// Receives body bytes; false stops the transfer.
using BodySink = std::function<bool(const char* data, size_t length)>;
// Receives bytes received so far.
using ProgressSink = std::function<void(uint64_t received)>;

// Bytes [offset, offset + length) of an answer's body; length > 0.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t total = 0;  // size of the whole body, when known; 0: not checked
};

// POSTs `body` to base URL + path with the signature headers. The answer
// body goes to `sink` when the server answers 200; an error answer's code
// is returned instead. Blocks; any thread. `cancel` aborts within a second.
// Returns kDone, or: kConnectionFailed (no connection, TLS failure),
// kNetwork (broken or stalled transfer), or an HTTP failure as
// MapHttpStatus gives it; kFailed when cancelled or the sink refused.
//
// With `range`, only those bytes are asked for (a Range header). The
// answer is taken as that range when it is 206 with exactly that
// Content-Range (and total, when given), or as the whole body when it is
// 200 (a server that does not serve ranges); *whole tells which before the first byte reaches the
// sink. Any other partial answer is kProtocolError.
int32_t SignedPost(const TransportConfig& config, RequestSigner& signer, const std::string& path,
                   const std::string& body, const BodySink& sink, const ProgressSink& progress,
                   const std::atomic<bool>& cancel, const ByteRange* range = nullptr,
                   bool* whole = nullptr);

// Convenience: the whole answer (at most kMaxAnswerBytes) into `answer`.
int32_t SignedPostForText(const TransportConfig& config, RequestSigner& signer,
                          const std::string& path, const std::string& body,
                          const std::atomic<bool>& cancel, std::string* answer);

}  // namespace pelmo::fota
