/*
 * Sends one signed JSON POST over HTTPS with libcurl and hands the answer to the caller's sink as
 * it arrives. SignedPost signs the body first, then runs the transfer on the calling thread, with
 * one TransferState on its stack shared by the header, body and progress callbacks. The header
 * callback keeps Content-Range, the first body callback uses it to decide whether the bytes go to
 * the sink or are kept as an error text, and the progress callback watches the cancel flag.
 * Afterwards the flags in that state, the curl code and the HTTP status, in that order, become one
 * client code.
 */
#include "platform/fota/https_transport.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstdio>
#include <memory>

#include "platform/fota/file_digest.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/fota_wire.h"

namespace pelmo::fota {

namespace {

// Large enough for any DER DSA signature with a 160-bit subgroup (48 bytes).
constexpr uint32_t kSignatureBufferSize = 128;

// Transfers may start on several threads at once, and libcurl's global setup must not be left to
// race inside curl_easy_init.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds borrowed pointers only, so whatever they point at must outlive curl_easy_perform.
struct TransferState {
    const BodySink* sink = nullptr;
    const ProgressSink* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    // Status as OnBody treats it: an accepted 206 is stored as 200, so later chunks go straight to
    // the sink. SignedPost asks curl again for the real one.
    long status = 0;
    bool statusKnown = false;
    bool sinkRefused = false;
    std::string errorBody;  // body of a non-200 answer, bounded
    uint64_t received = 0;
    CURL* curl = nullptr;
    const ByteRange* range = nullptr;  // asked for; null for the whole body
    bool* whole = nullptr;
    std::string contentRange;  // of the answer, as sent
    bool badRange = false;
};

// Whether a Content-Range value ("bytes a-b/size" or "bytes a-b/*") names
// exactly `range`.
bool NamesRange(const std::string& value, const ByteRange& range) {
    unsigned long long first = 0, last = 0;
    int used = 0;
    // %n is not counted in sscanf's result and is stored only once the slash has matched, so used
    // == 0 catches a value that stops before it.
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%n", &first, &last, &used) != 2 || used == 0)
        return false;
    // Both ends are inclusive: offset 100 and length 50 match only "bytes 100-149/...". Testing
    // last < first beforehand keeps the unsigned subtraction from wrapping.
    if (first != range.offset || last < first || last - first + 1 != range.length) return false;
    const std::string total = value.substr(static_cast<size_t>(used));
    // A size is compared only when both sides know it; a total of 0 in the range means the caller
    // has none to check.
    if (total == "*" || range.total == 0) return true;
    return total == std::to_string(range.total);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    size_t length = size * count;
    // curl's header data is not NUL-terminated, so the line is copied by length before any string
    // function sees it.
    std::string line(data, length);
    // A new status line (after a 100 Continue, say) starts the headers over.
    if (line.rfind("HTTP/", 0) == 0) state->contentRange.clear();
    static constexpr char kName[] = "content-range:";
    if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
        size_t from = line.find_first_not_of(" \t", sizeof kName - 1);
        size_t to = line.find_last_not_of(" \t\r\n");
        if (from != std::string::npos && to != std::string::npos && to >= from)
            state->contentRange = line.substr(from, to - from + 1);
    }
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    size_t length = size * count;
    // The headers are complete by the first body chunk, so status and Content-Range are judged
    // once, before a byte reaches the sink.
    if (!state->statusKnown) {
        curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &state->status);
        state->statusKnown = true;
        if (state->range != nullptr && state->status == 206) {
            if (!NamesRange(state->contentRange, *state->range)) {
                state->badRange = true;
                return 0;
            }
            state->status = 200;  // the body is what was asked for
            if (state->whole) *state->whole = false;
        } else if (state->status == 200 && state->whole) {
            *state->whole = true;
        }
    }
    if (state->status != 200) {
        // Returning less than was offered makes curl stop with CURLE_WRITE_ERROR; SignedPost still
        // maps the status from the part kept.
        if (state->errorBody.size() + length > 64 * 1024) return 0;
        state->errorBody.append(data, length);
        return length;
    }
    if (!(*state->sink)(data, length)) {
        state->sinkRefused = true;
        return 0;
    }
    state->received += length;
    if (*state->progress) (*state->progress)(state->received);
    return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<TransferState*>(user);
    // Nonzero makes curl stop with CURLE_ABORTED_BY_CALLBACK, which MapCurlCode turns into
    // kFailed.
    return state->cancel->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Failures to reach or verify the server are kept apart from those in mid-transfer. Timeouts,
// including one while connecting, fall to the default, kNetwork.
int32_t MapCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return kConnectionFailed;
        case CURLE_GOT_NOTHING:
            return kRemotePeerDisconnected;
        case CURLE_ABORTED_BY_CALLBACK:
            return kFailed;
        default:
            return kNetwork;
    }
}

}  // namespace

void RequestSigner::SetCallbacks(const FotaCallbacks& callbacks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks = callbacks;
}

int32_t RequestSigner::Sign(const std::string& body, std::string* signatureHex, uint32_t* keyId,
                            uint32_t* clientId) {
    // Held while the callbacks run, so concurrent requests sign one at a time and SetCallbacks
    // cannot swap the record halfway. A callback must not call back into this signer, as the mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_callbacks.pfnSign || !m_callbacks.pfnKeyId || !m_callbacks.pfnClientId)
        return kCallbackFunction;
    // The callback takes a 32-bit length; a longer body would be signed only in part after the
    // cast.
    if (body.size() > UINT32_MAX) return kCallbackFunction;
    uint8_t signature[kSignatureBufferSize];
    uint32_t signatureLen = 0;
    if (m_callbacks.pfnSign(signature, &signatureLen, kSignatureBufferSize,
                            reinterpret_cast<const uint8_t*>(body.data()),
                            static_cast<uint32_t>(body.size())) != 0)
        return kCallbackFunction;
    if (signatureLen == 0 || signatureLen > kSignatureBufferSize) return kCallbackFunction;
    if (m_callbacks.pfnKeyId(0, keyId) != 0 || m_callbacks.pfnClientId(0, clientId) != 0)
        return kCallbackFunction;
    *signatureHex = HexOf(signature, signatureLen);
    return kDone;
}

int32_t MapHttpStatus(long status, const std::string& errorBody) {
    ErrorAnswer error;
    // 403 wins over any code in the body; for other statuses a decodable error body wins over the
    // status.
    if (status == 403) return kNotAuthorized;
    if (DecodeErrorAnswer(errorBody, &error) == kDone) return error.nCode;
    if (status == 503) return kServerBusy;
    // "Not Found" is the client's "File Not Found", with or without a body.
    if (status == 404) return kFileNotFound;
    return kInternalError;
}

int32_t SignedPost(const TransportConfig& config, RequestSigner& signer, const std::string& path,
                   const std::string& body, const BodySink& sink, const ProgressSink& progress,
                   const std::atomic<bool>& cancel, const ByteRange* range, bool* whole) {
    // The last byte is sent as offset + length - 1, so a zero length would name a byte before the
    // offset, or wrap at offset 0. Offset 4194304 with length 4194304 gives
    // "bytes=4194304-8388607".
    if (range != nullptr && range->length == 0) return kBadUsage;
    if (config.strBaseUrl.rfind("https://", 0) != 0) return kConfigFile;
    std::string signature;
    uint32_t keyId = 0, clientId = 0;
    int32_t rc = signer.Sign(body, &signature, &keyId, &clientId);
    if (rc != kDone) return rc;

    InitCurlOnce();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return kOutOfMemory;
    curl_slist* raw = nullptr;
    // "Expect:" with no value removes curl's own header, so a larger body is not held back waiting
    // for a 100 Continue. The empty entry of a request without a range is skipped below.
    std::string lines[] = {
        std::string("Content-Type: application/json"),
        std::string(kSignatureHeader) + ": " + signature,
        std::string(kKeyIdHeader) + ": " + std::to_string(keyId),
        std::string(kClientIdHeader) + ": " + std::to_string(clientId),
        std::string("Expect:"),
        // libcurl's own range option sends Content-Range on a POST.
        range == nullptr ? std::string()
                         : "Range: bytes=" + std::to_string(range->offset) + "-" +
                               std::to_string(range->offset + range->length - 1),
    };
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        curl_slist* next = curl_slist_append(raw, line.c_str());
        // A failed append leaves the old list untouched and still owned here, as the unique_ptr
        // takes over only after the loop.
        if (!next) {
            curl_slist_free_all(raw);
            return kOutOfMemory;
        }
        raw = next;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

    TransferState state;
    state.sink = &sink;
    state.progress = &progress;
    state.cancel = &cancel;
    state.curl = curl.get();
    state.range = range;
    state.whole = whole;
    std::string url = config.strBaseUrl + path;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.strCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.strCaFile.c_str());
    // Keeps curl from using signals for timeouts, which is unsafe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed; its 3xx status ends in MapHttpStatus like any other non-200
    // answer.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, config.nConnectTimeoutMs);
    // Less than one byte per second for nStallSeconds ends the transfer, so a slow but moving
    // download goes on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, config.nStallSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, config.nTotalTimeoutSec);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // curl does not copy the body, which therefore has to stay unchanged until perform returns;
    // the explicit size spares curl a strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
    // The progress callback runs only with this switched off, and cancelling depends on it.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);

    CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Both flags are tested before the curl code, since either refusal shows up there as a mere
    // write error and would become kNetwork.
    if (state.sinkRefused) return kFailed;
    if (state.badRange) return kProtocolError;
    if (code != CURLE_OK) {
        // A refused error body still tells the status.
        if (status != 0 && status != 200 && code == CURLE_WRITE_ERROR)
            return MapHttpStatus(status, state.errorBody);
        return MapCurlCode(code);
    }
    // A partial answer of which no byte came cannot be the range asked for.
    if (range != nullptr && status == 206) return state.statusKnown ? kDone : kProtocolError;
    if (status != 200) return MapHttpStatus(status, state.errorBody);
    return kDone;
}

int32_t SignedPostForText(const TransportConfig& config, RequestSigner& signer,
                          const std::string& path, const std::string& body,
                          const std::atomic<bool>& cancel, std::string* answer) {
    // On failure the answer may hold the part received so far, so it counts only with kDone. Error
    // bodies never land in it, because the sink sees accepted bodies only.
    answer->clear();
    bool tooBig = false;
    BodySink sink = [answer, &tooBig](const char* data, size_t length) {
        if (answer->size() + length > kMaxAnswerBytes) {
            tooBig = true;
            return false;
        }
        answer->append(data, length);
        return true;
    };
    int32_t rc = SignedPost(config, signer, path, body, sink, ProgressSink(), cancel);
    // A cancelled transfer also returns kFailed; tooBig tells the two apart.
    if (rc == kFailed && tooBig) return kMsgFieldTooBig;
    return rc;
}

}  // namespace pelmo::fota
