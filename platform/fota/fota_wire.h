// Messages between the FOTA client and the FOTA server: one type per request
// and answer, one encoder and one decoder each. Bodies are JSON; the layout
// is described in docs/fota-protocol.md. Decoders never throw: they return
// kDone or the client code for what is wrong with the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::fota {

constexpr const char* kQueryPath = "/v1/query";
constexpr const char* kFilePath = "/v1/file";
constexpr const char* kSignatureHeader = "X-Fota-Signature";
constexpr const char* kKeyIdHeader = "X-Fota-Key-Id";
constexpr const char* kClientIdHeader = "X-Fota-Client-Id";

// Limits of what the client takes from a server.
constexpr size_t kMaxTextBytes = 63;       // IMEI, kind, reference, versions
constexpr size_t kMaxPackageFiles = 1000;  // the tool itself holds fewer
constexpr size_t kMaxAnswerBytes = 4u << 20;

// Every signed request carries its time and a random nonce inside the
// signed body, so that the server can refuse one it has seen or that is old.
constexpr size_t kNonceHexChars = 32;

struct QueryRequest {
    int64_t nTime = 0;     // seconds since 1970 when the request was made
    std::string strNonce;  // kNonceHexChars lower-case hex digits
    std::string strImei;
    std::string strKind;
    std::string strCuRef;
    std::string strVersion;  // the handset's current version key
    int32_t nA = 0;
    int32_t nB = 0;
};

struct PackageFile {
    std::string strName;
    uint32_t nSize = 0;
    std::string strSha256;  // 64 lower-case hex digits
};

struct QueryAnswer {
    std::string strVersion;  // version name of the package
    std::vector<PackageFile> files;
};

struct FileRequest {
    int64_t nTime = 0;
    std::string strNonce;
    std::string strImei;
    std::string strCuRef;
    std::string strVersion;  // version name of the package
    std::string strName;
};

struct ErrorAnswer {
    int32_t nCode = 0;
    std::string strMessage;
};

std::string EncodeQueryRequest(const QueryRequest& request);
int32_t DecodeQueryRequest(const std::string& body, QueryRequest* request);

std::string EncodeQueryAnswer(const QueryAnswer& answer);
// Checks every file name (plain names only, no two alike), size and hash.
int32_t DecodeQueryAnswer(const std::string& body, QueryAnswer* answer);

std::string EncodeFileRequest(const FileRequest& request);
int32_t DecodeFileRequest(const std::string& body, FileRequest* request);

std::string EncodeErrorAnswer(const ErrorAnswer& answer);
// kDone when the body is an error answer with a client code.
int32_t DecodeErrorAnswer(const std::string& body, ErrorAnswer* answer);

bool IsSha256Hex(const std::string& text);

// The current time and a fresh random nonce for a request about to be
// signed. False when no random bytes could be had (nothing may be sent).
bool StampRequest(int64_t* time, std::string* nonce);

}  // namespace pelmo::fota
