/*
 * Prepares, watches and judges single libcurl transfers. Prepare refuses a URL with credentials in
 * it, sets the options and resets the stall watch; the caller then adds its own options and
 * performs the transfer, during which libcurl calls OnProgress. If no bytes move for too long,
 * OnProgress sets m_stalled and aborts. Classify then combines that flag, the result code, the
 * server's reply code and whether a connection stood into one status, so it has to run after the
 * transfer, while the handle still exists.
 */
#include "platform/inet/curl_transfer.h"

#include <mutex>

#include "platform/inet/inet_status.h"

namespace pelmo::inet {

// Threads that arrive during the first call wait in call_once until it has finished, so none makes
// a handle too early.
void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsPlainUrl(const std::string& url) {
    // c_str() ends at the first NUL, so a URL with one inside would be checked and fetched only up
    // to that point.
    if (url.empty() || url.find('\0') != std::string::npos) return false;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    bool plain = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (plain) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_USER, &part, 0) == CURLUE_OK) plain = false;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(parsed, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) plain = false;
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    return plain;
}

CurlEasy::CurlEasy() {
    EnsureCurlInitialised();
    m_curl = curl_easy_init();
}

CurlEasy::~CurlEasy() {
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
}

// The options are chained through `ok`: after the first failure no further one is set, and the
// handle must not be performed. OnProgress gets `this`, so the object has to outlive the transfer.
bool CurlEasy::Prepare(const std::string& url, const TransferLimits& limits, const char* user,
                       const char* password) {
    if (m_curl == nullptr || !IsPlainUrl(url)) return false;
    bool ok = curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "https,http,ftp") == CURLE_OK;
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // An answer of 400 or above ends as CURLE_HTTP_RETURNED_ERROR; otherwise the server's error
    // page would be delivered as the file's contents.
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!limits.strCaFile.empty()) {
        ok = ok && curl_easy_setopt(m_curl, CURLOPT_CAINFO, limits.strCaFile.c_str()) == CURLE_OK;
    }
    ok = ok &&
         curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, limits.nConnectTimeoutMs) == CURLE_OK;
    // libcurl's own low-speed limit averages over several seconds, so a
    // transfer that stops after a burst would run on long past the limit.
    m_stallLimit = std::chrono::milliseconds(limits.nStallMs);
    // The count starts at -1, which no real count equals, so the first progress call always
    // registers as movement and starts the clock there.
    m_lastMove = std::chrono::steady_clock::now();
    m_lastCount = -1;
    m_stalled = false;
    ok =
        ok && curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlEasy::OnProgress) == CURLE_OK;
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this) == CURLE_OK;
    // libcurl does not call the progress function unless this is 0, and the stall watch would
    // never run.
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, limits.nTotalTimeoutSec) == CURLE_OK;
    // Without a user name the password is ignored as well and the transfer is anonymous.
    if (user != nullptr && user[0] != '\0') {
        ok = ok && curl_easy_setopt(m_curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC) == CURLE_OK;
        ok = ok && curl_easy_setopt(m_curl, CURLOPT_USERNAME, user) == CURLE_OK;
        ok = ok && curl_easy_setopt(m_curl, CURLOPT_PASSWORD,
                                    password != nullptr ? password : "") == CURLE_OK;
    }
    return ok;
}

long CurlEasy::ResponseCode() const {
    long code = 0;
    if (m_curl == nullptr || curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

int64_t CurlEasy::DeclaredLength() const {
    curl_off_t length = -1;
    if (m_curl == nullptr ||
        curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return -1;
    return length;
}

// Called by libcurl during the transfer, also while nothing arrives. With a limit of 30000 ms and
// the last change at second 10, a call at second 39 lets the transfer go on and one at second 40
// or later ends it.
int CurlEasy::OnProgress(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
    auto* easy = static_cast<CurlEasy*>(self);
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t count = dlNow + ulNow;
    if (count != easy->m_lastCount) {
        easy->m_lastCount = count;
        easy->m_lastMove = now;
        return 0;
    }
    if (now - easy->m_lastMove < easy->m_stallLimit) return 0;
    easy->m_stalled = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

int CurlEasy::Classify(CURLcode code) const {
    // The flag separates a stall from other aborts by callback, which fall through to kInetFailed.
    if (code == CURLE_ABORTED_BY_CALLBACK && m_stalled) return kInetStalled;
    return ClassifyTransfer(code, ResponseCode(), Connected());
}

bool CurlEasy::Connected() const {
    curl_off_t connectUs = 0;
    if (m_curl == nullptr ||
        curl_easy_getinfo(m_curl, CURLINFO_CONNECT_TIME_T, &connectUs) != CURLE_OK)
        return false;
    // libcurl reports the microseconds until the TCP connection was made, and 0 if it never was.
    return connectUs > 0;
}

// Returns string literals, which the caller must not free. An unknown value gets the same text as
// kInetFailed.
const char* DescribeInetStatus(int status) {
    switch (status) {
        case kInetOk:
            return "done";
        case kInetBadArgument:
            return "bad argument or URL";
        case kInetUnreachable:
            return "server unreachable (name not resolved, connection refused or timed out)";
        case kInetBadCertificate:
            return "TLS: the server's certificate or host name did not verify";
        case kInetAuthRefused:
            return "the server refused the account";
        case kInetNotFound:
            return "no such file on the server";
        case kInetServerError:
            return "the server answered with an error";
        case kInetLengthMismatch:
            return "more or fewer bytes than the server declared";
        case kInetStalled:
            return "the transfer stalled or ran out of time";
        case kInetBroken:
            return "the connection broke (or the TLS handshake failed)";
        case kInetLocalFile:
            return "the local file could not be written";
        case kInetTooLarge:
            return "the file is larger than the caller can take";
        case kInetNoLength:
            return "the server declared no length for the file";
        default:
            return "transfer failed";
    }
}

int ClassifyTransfer(CURLcode code, long responseCode, bool connected) {
    switch (code) {
        case CURLE_OK:
            return kInetOk;
        case CURLE_HTTP_RETURNED_ERROR:
            // By example, 403 means a refused account, 410 a missing file, and 503 falls through
            // to a server error.
            if (responseCode == 401 || responseCode == 403) return kInetAuthRefused;
            if (responseCode == 404 || responseCode == 410) return kInetNotFound;
            return kInetServerError;
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
            return kInetAuthRefused;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return kInetNotFound;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return kInetUnreachable;
        case CURLE_PEER_FAILED_VERIFICATION:
        // A CA file that cannot be loaded also lands here, so this status can point to the local
        // installation as well as to the server.
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return kInetBadCertificate;
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl uses one code for the connect limit and the total limit. Without a
            // connection the host counts as unreachable; with one, the transfer ran out of time,
            // which includes a TLS handshake that hangs after TCP connected.
            return connected ? kInetStalled : kInetUnreachable;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
            return kInetBroken;
        case CURLE_URL_MALFORMAT:
        // A scheme outside the list set in Prepare ends here.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kInetBadArgument;
        case CURLE_FILESIZE_EXCEEDED:
            return kInetTooLarge;
        // Callers with a sink of their own must look at its failure first, since any refusal by a
        // write callback arrives as this code.
        case CURLE_WRITE_ERROR:
            return kInetLocalFile;
        default:
            return kInetFailed;
    }
}

}  // namespace pelmo::inet
