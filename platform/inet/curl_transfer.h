// One libcurl easy handle set up the way every transfer of the stand-ins
// needs it: TLS peer and host verification on, the configured CA bundle,
// connect and stall timeouts, no redirects, only https/http/ftp, and the
// credentials passed as options (never inside the URL). Shared by the file
// library and the login library.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace pelmo::inet {

struct TransferLimits {
    std::string strCaFile;           // PEM bundle; empty uses the system store
    long nConnectTimeoutMs = 15000;  // TCP + TLS handshake
    long nStallMs = 30000;           // no byte moving for this long ends the transfer
    long nTotalTimeoutSec = 3600;    // hard cap on one transfer
};

// Initialises libcurl once per process; safe from any thread.
void EnsureCurlInitialised();

// True when `url` parses and carries no user name or password of its own.
bool IsPlainUrl(const std::string& url);

// Maps a finished transfer to a status of inet_status.h.
int ClassifyTransfer(CURLcode code, long responseCode, bool connected);

class CurlEasy {
  public:
    CurlEasy();
    ~CurlEasy();
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;

    // False when no handle could be made.
    bool Valid() const { return m_curl != nullptr; }
    CURL* Get() const { return m_curl; }

    // Sets the URL, the limits and the credentials (either may be null or
    // empty for none). The credentials are copied by libcurl and the copies
    // are released with the handle.
    bool Prepare(const std::string& url, const TransferLimits& limits, const char* user,
                 const char* password);

    // HTTP status of the last answer (0 for none); FTP reply code for ftp.
    long ResponseCode() const;
    // Length the server declared for the body, or -1 when it declared none.
    int64_t DeclaredLength() const;
    // True once the TCP connection to the peer stood.
    bool Connected() const;
    // Status of inet_status.h for a finished transfer of this handle.
    // True when the stall watch ended the transfer.
    bool Stalled() const { return m_stalled; }
    int Classify(CURLcode code) const;

  private:
    static int OnProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow);

    CURL* m_curl = nullptr;
    // Stall watch: the time bytes last moved in either direction.
    std::chrono::steady_clock::duration m_stallLimit{};
    std::chrono::steady_clock::time_point m_lastMove{};
    curl_off_t m_lastCount = -1;
    bool m_stalled = false;
};

}  // namespace pelmo::inet
