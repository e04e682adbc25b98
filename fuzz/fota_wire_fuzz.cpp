// Feeds arbitrary bodies to every FOTA wire decoder (the client's answers
// and the server's requests). Decoders never throw; what one takes encodes
// and decodes back to the same message, with every limit of the wire kept.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/fota/file_name_rule.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/fota_wire.h"

using pelmo::fuzz::Check;
namespace fota = pelmo::fota;

namespace {

// The limit counts bytes, not characters. The text is a std::string, so find looks through its
// whole length and also sees a NUL in the middle, which a C string function would take for the
// end.
void CheckText(const std::string& text, size_t maxBytes = fota::kMaxTextBytes) {
    Check(text.size() <= maxBytes && text.find('\0') == std::string::npos);
}

// Reads the body as a query request. A refused body ends the check here with no look at the code,
// unlike in QueryAnswers.
void QueryRequests(const std::string& body) {
    fota::QueryRequest r;
    if (fota::DecodeQueryRequest(body, &r) != fota::kDone) return;
    for (const std::string* t : {&r.strImei, &r.strKind, &r.strCuRef, &r.strVersion}) CheckText(*t);
    fota::QueryRequest again;
    // The round trip compares fields and not bytes, so a body that spells the same message in
    // another way than the encoder still passes.
    Check(fota::DecodeQueryRequest(fota::EncodeQueryRequest(r), &again) == fota::kDone);
    Check(again.strImei == r.strImei && again.strKind == r.strKind &&
          again.strCuRef == r.strCuRef && again.strVersion == r.strVersion && again.nA == r.nA &&
          again.nB == r.nB);
}

void QueryAnswers(const std::string& body) {
    fota::QueryAnswer a;
    const int32_t rc = fota::DecodeQueryAnswer(body, &a);
    if (rc != fota::kDone) {
        // A refusal must carry a code that IsClientErrorCode knows; any other value aborts the
        // run.
        Check(fota::IsClientErrorCode(rc));
        return;
    }
    CheckText(a.strVersion);
    Check(a.files.size() <= fota::kMaxPackageFiles);
    std::set<std::string> names;
    for (const fota::PackageFile& f : a.files) {
        Check(fota::CheckPlainFileName(f.strName) == fota::kDone);
        // insert gives false in second when the name is already in the set, so an answer that
        // lists one name twice aborts here.
        Check(names.insert(f.strName).second);
        Check(fota::IsSha256Hex(f.strSha256));
    }
    fota::QueryAnswer again;
    Check(fota::DecodeQueryAnswer(fota::EncodeQueryAnswer(a), &again) == fota::kDone);
    // The equal file counts must be checked before the loop below, which indexes again.files up to
    // the count of a.files.
    Check(again.strVersion == a.strVersion && again.files.size() == a.files.size());
    for (size_t i = 0; i < a.files.size(); ++i)
        Check(again.files[i].strName == a.files[i].strName &&
              again.files[i].nSize == a.files[i].nSize &&
              again.files[i].strSha256 == a.files[i].strSha256);
}

void FileRequests(const std::string& body) {
    fota::FileRequest r;
    if (fota::DecodeFileRequest(body, &r) != fota::kDone) return;
    CheckText(r.strImei);
    CheckText(r.strCuRef);
    CheckText(r.strVersion);
    // The file name has its own byte limit; the three texts above keep the default one.
    CheckText(r.strName, fota::kMaxFileNameBytes);
    fota::FileRequest again;
    Check(fota::DecodeFileRequest(fota::EncodeFileRequest(r), &again) == fota::kDone);
    Check(again.strImei == r.strImei && again.strCuRef == r.strCuRef &&
          again.strVersion == r.strVersion && again.strName == r.strName);
}

void ErrorAnswers(const std::string& body) {
    fota::ErrorAnswer a;
    if (fota::DecodeErrorAnswer(body, &a) != fota::kDone) return;
    Check(fota::IsClientErrorCode(a.nCode));
    // The message is held to 1024 bytes here instead of the default limit.
    CheckText(a.strMessage, 1024);
    fota::ErrorAnswer again;
    Check(fota::DecodeErrorAnswer(fota::EncodeErrorAnswer(a), &again) == fota::kDone);
    Check(again.nCode == a.nCode && again.strMessage == a.strMessage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body = pelmo::fuzz::Text(data, size);
    // No byte of the input selects a decoder: each of the four gets the same whole body. A refusal
    // returns only from its own function, so the decoders after it still run.
    QueryRequests(body);
    QueryAnswers(body);
    FileRequests(body);
    ErrorAnswers(body);
    return 0;
}
