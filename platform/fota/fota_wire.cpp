#include "platform/fota/fota_wire.h"

#include <openssl/rand.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "core/formats/signature_check.h"
#include "platform/fota/file_name_rule.h"
#include "platform/fota/fota_codes.h"

namespace pelmo::fota {

namespace {

using nlohmann::json;

// The size limit comes first, so an oversized body costs no parse. With exceptions off, bad JSON
// yields a discarded value instead of a throw; a valid array or bare number is refused as well.
bool Parse(const std::string& body, json* out) {
    if (body.size() > kMaxAnswerBytes) return false;
    *out = json::parse(body, nullptr, false);
    return !out->is_discarded() && out->is_object();
}

// Reads a text field; false when it is missing, not a string or too long.
bool Text(const json& object, const char* key, std::string* out, size_t maxBytes = kMaxTextBytes) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    const std::string& value = it->get_ref<const std::string&>();
    if (value.size() > maxBytes || value.find('\0') != std::string::npos) return false;
    *out = value;
    return true;
}

bool Int32(const json& object, const char* key, int32_t* out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    // Read as signed, a number above INT64_MAX would wrap to a negative one.
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT32_MAX) return false;
    int64_t value = it->get<int64_t>();
    // In parsed text, 3000000000 is unsigned and already refused above; -3000000000 is refused
    // here.
    if (value < INT32_MIN || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

bool IsRequest(const json& object, const char* kind) {
    auto it = object.find("request");
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

bool IsLowerHex(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "time" and "nonce" of a request.
bool Stamp(const json& object, int64_t* time, std::string* nonce) {
    auto it = object.find("time");
    if (it == object.end() || !it->is_number_integer()) return false;
    *time = it->get<int64_t>();
    // Text caps the length at 32 and IsLowerHex then demands exactly 32 digits, so a short or
    // upper-case nonce fails.
    return Text(object, "nonce", nonce, kNonceHexChars) && IsLowerHex(*nonce, kNonceHexChars);
}

}  // namespace

bool IsSha256Hex(const std::string& text) {
    return IsLowerHex(text, 64);
}

bool StampRequest(int64_t* time, std::string* nonce) {
    unsigned char bytes[kNonceHexChars / 2];
    // Sixteen random bytes become the 32 hex digits; on failure neither output is touched.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    *nonce = LowerHex(bytes, sizeof bytes);
    *time = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
    return true;
}

std::string EncodeQueryRequest(const QueryRequest& r) {
    json j = {{"request", "query"},      {"time", r.nTime},   {"nonce", r.strNonce},
              {"imei", r.strImei},       {"kind", r.strKind}, {"cuRef", r.strCuRef},
              {"version", r.strVersion}, {"a", r.nA},         {"b", r.nB}};
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw on it.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t DecodeQueryRequest(const std::string& body, QueryRequest* r) {
    json j;
    if (!Parse(body, &j) || !IsRequest(j, "query")) return kProtocolError;
    if (!Stamp(j, &r->nTime, &r->strNonce)) return kProtocolError;
    if (!Text(j, "imei", &r->strImei) || !Text(j, "kind", &r->strKind) ||
        !Text(j, "cuRef", &r->strCuRef) || !Text(j, "version", &r->strVersion) ||
        !Int32(j, "a", &r->nA) || !Int32(j, "b", &r->nB))
        return kProtocolError;
    return kDone;
}

std::string EncodeQueryAnswer(const QueryAnswer& a) {
    json files = json::array();
    for (const PackageFile& f : a.files)
        files.push_back({{"name", f.strName}, {"size", f.nSize}, {"sha256", f.strSha256}});
    json j = {{"code", kDone}, {"version", a.strVersion}, {"files", files}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t DecodeQueryAnswer(const std::string& body, QueryAnswer* a) {
    json j;
    if (!Parse(body, &j)) return kProtocolError;
    int32_t code = 0;
    // Only 999 opens a package answer. An error body with code 1006 would end here as
    // kProtocolError, which is why RunQuery tries DecodeErrorAnswer first.
    if (!Int32(j, "code", &code) || code != kDone) return kProtocolError;
    auto version = j.find("version");
    if (version == j.end() || !version->is_string()) return kProtocolError;
    // The type is already checked, so a failure here means over 63 bytes or a NUL. An empty
    // version passes, and FotaCheckVersion reports it as kNoSoftware.
    if (!Text(j, "version", &a->strVersion)) return kMsgFieldTooBig;
    auto files = j.find("files");
    if (files == j.end() || !files->is_array()) return kProtocolError;
    if (files->size() > kMaxPackageFiles) return kMsgFieldTooBig;
    a->files.clear();
    std::set<std::string> seen;
    for (const json& f : *files) {
        if (!f.is_object()) return kProtocolError;
        PackageFile file;
        auto name = f.find("name");
        if (name == f.end() || !name->is_string()) return kProtocolError;
        file.strName = name->get<std::string>();
        // The name skips Text so that CheckPlainFileName picks the code: 300 bytes give
        // kFileNameTooLong, "../x" gives kProtocolError.
        int32_t rule = CheckPlainFileName(file.strName);
        if (rule != kDone) return rule;
        // Two entries with one name would land on the same session path, the later replacing the
        // earlier.
        if (!seen.insert(file.strName).second) return kProtocolError;
        auto size = f.find("size");
        // The parser does not class negative or fractional numbers as unsigned, so they fail;
        // 4294967295 is the largest size that fits.
        if (size == f.end() || !size->is_number_unsigned() || size->get<uint64_t>() > UINT32_MAX)
            return kProtocolError;
        file.nSize = static_cast<uint32_t>(size->get<uint64_t>());
        if (!Text(f, "sha256", &file.strSha256, 64) || !IsSha256Hex(file.strSha256))
            return kProtocolError;
        a->files.push_back(std::move(file));
    }
    return kDone;
}

std::string EncodeFileRequest(const FileRequest& r) {
    json j = {{"request", "file"}, {"time", r.nTime},     {"nonce", r.strNonce},
              {"imei", r.strImei}, {"cuRef", r.strCuRef}, {"version", r.strVersion},
              {"name", r.strName}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t DecodeFileRequest(const std::string& body, FileRequest* r) {
    json j;
    if (!Parse(body, &j) || !IsRequest(j, "file")) return kProtocolError;
    if (!Stamp(j, &r->nTime, &r->strNonce)) return kProtocolError;
    if (!Text(j, "imei", &r->strImei) || !Text(j, "cuRef", &r->strCuRef) ||
        !Text(j, "version", &r->strVersion) || !Text(j, "name", &r->strName, kMaxFileNameBytes))
        return kProtocolError;
    return kDone;
}

std::string EncodeErrorAnswer(const ErrorAnswer& a) {
    json j = {{"code", a.nCode}, {"message", a.strMessage}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t DecodeErrorAnswer(const std::string& body, ErrorAnswer* a) {
    json j;
    if (!Parse(body, &j)) return kProtocolError;
    int32_t code = 0;
    // 999 lies outside both error ranges, so a successful query answer fails here and RunQuery
    // goes on to DecodeQueryAnswer.
    if (!Int32(j, "code", &code) || !IsClientErrorCode(code)) return kProtocolError;
    a->nCode = code;
    // The message is optional: a missing or overlong one is emptied and the code still counts.
    if (!Text(j, "message", &a->strMessage, 1024)) a->strMessage.clear();
    return kDone;
}

}  // namespace pelmo::fota
