#include "platform/fota/session_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>

#include "core/formats/signature_check.h"
#include "core/settings/private_file.h"
#include "platform/fota/file_digest.h"
#include "platform/fota/file_name_rule.h"
#include "platform/fota/fota_codes.h"

namespace pelmo::fota {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kManifestName = ".manifest.json";

}  // namespace

std::string SessionFolderFor(const std::string& root, const std::string& cuRef,
                             const std::string& version) {
    // The line break keeps the pair apart: ("ab", "c") and ("a", "bc") would otherwise both hash
    // "abc" and share a folder.
    std::string key = cuRef + '\n' + version;
    std::string hash = Sha256Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    return root + "/session-" + hash.substr(0, 32);
}

int32_t WriteManifest(const std::string& folder, const SessionManifest& m) {
    // In a shared download folder the session is shared with it.
    if (!MakePrivateFolders(folder)) return kOtherFileSystem;
    json files = json::array();
    for (const PackageFile& f : m.files)
        files.push_back({{"name", f.strName}, {"size", f.nSize}, {"sha256", f.strSha256}});
    json j = {{"cuRef", m.strCuRef},
              {"version", m.strVersion},
              {"complete", m.bComplete},
              {"files", files}};
    std::string text = j.dump(2, ' ', false, json::error_handler_t::replace);
    // The manifest names the handset's reference: the user's alone, or the
    // bench's group's in a shared folder.
    if (!WritePrivateFileAtomic(folder + "/" + kManifestName, text)) {
        return FileSystemCode(errno);
    }
    return kDone;
}

int32_t ReadManifest(const std::string& folder, SessionManifest* m) {
    std::ifstream in(folder + "/" + kManifestName, std::ios::binary);
    if (!in) return kFileNotFound;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseManifest(text, m);
}

// Fills `m` as it goes, so after kProtocolError it may hold a mix of new and old fields and must
// not be used.
int32_t ParseManifest(const std::string& text, SessionManifest* m) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return kProtocolError;
    auto text_of = [&j](const char* key, std::string* out) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        *out = it->get<std::string>();
        return out->size() <= kMaxTextBytes;
    };
    if (!text_of("cuRef", &m->strCuRef) || !text_of("version", &m->strVersion))
        return kProtocolError;
    auto complete = j.find("complete");
    // A missing or non-boolean flag counts as not complete instead of failing the manifest.
    m->bComplete = complete != j.end() && complete->is_boolean() && complete->get<bool>();
    auto files = j.find("files");
    if (files == j.end() || !files->is_array() || files->size() > kMaxPackageFiles)
        return kProtocolError;
    m->files.clear();
    for (const json& f : *files) {
        if (!f.is_object()) return kProtocolError;
        auto name = f.find("name");
        auto size = f.find("size");
        auto sha = f.find("sha256");
        // The range test precedes the narrowing to 32 bits: 4294967296 would otherwise become 0.
        // Negative and fractional numbers already fail is_number_unsigned.
        if (name == f.end() || !name->is_string() || size == f.end() ||
            !size->is_number_unsigned() || size->get<uint64_t>() > UINT32_MAX || sha == f.end() ||
            !sha->is_string())
            return kProtocolError;
        PackageFile file{name->get<std::string>(), static_cast<uint32_t>(size->get<uint64_t>()),
                         sha->get<std::string>()};
        // MapVerifiedFile appends this name to the folder path, so a name that is not plain ends
        // the parse here.
        if (CheckPlainFileName(file.strName) != kDone || !IsSha256Hex(file.strSha256))
            return kProtocolError;
        m->files.push_back(std::move(file));
    }
    return kDone;
}

std::vector<StoredSession> ListSessions(const std::string& root) {
    std::vector<StoredSession> sessions;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    // A failed increment sets `ec` and ends the walk with the sessions found so far; the separate
    // typeError lets one unreadable entry be skipped without that.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        StoredSession session;
        session.strFolder = it->path().string();
        if (ReadManifest(session.strFolder, &session.manifest) != kDone) continue;
        sessions.push_back(std::move(session));
    }
    std::sort(sessions.begin(), sessions.end(), [](const StoredSession& a, const StoredSession& b) {
        if (a.manifest.strCuRef != b.manifest.strCuRef)
            return a.manifest.strCuRef < b.manifest.strCuRef;
        return a.manifest.strVersion < b.manifest.strVersion;
    });
    return sessions;
}

int32_t RemoveSession(const std::string& folder) {
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so removing twice gives kDone.
    fs::remove_all(folder, ec);
    return ec ? kOtherFileSystem : kDone;
}

int32_t MapVerifiedFile(const std::string& folder, const PackageFile& file,
                        std::shared_ptr<const MappedFile>* out,
                        const std::function<bool(const FileIdentity&)>& known) {
    out->reset();
    std::shared_ptr<const MappedFile> mapped = MappedFile::Open(folder + "/" + file.strName);
    if (!mapped) return kFileNotFound;
    // The size is compared first, as it costs no read of the contents. `known` is asked with the
    // identity taken from the open descriptor, so it judges this mapping and not whatever the path
    // names by now.
    if (mapped->size() != file.nSize) return kBadCheckSum;
    if (!(known && known(mapped->identity())) &&
        Sha256Hex(mapped->data(), mapped->size()) != file.strSha256)
        return kBadCheckSum;
    // Read again byte by byte later; until then it need not stay resident.
    mapped->DropBefore(mapped->data() + mapped->size());
    *out = std::move(mapped);
    return kDone;
}

}  // namespace pelmo::fota
