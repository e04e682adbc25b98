#include "sim/server/fota_service.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "core/network/fota_signing.h"
#include "platform/fota/file_digest.h"
#include "platform/fota/fota_codes.h"
#include "platform/fota/fota_wire.h"

namespace pelmo::sim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Upper limit for configured delays, two minutes; BoundedMs cuts larger values down to it.
constexpr int kMaxDelayMs = 120000;
// Bytes of a package file read and sent at a time.
constexpr size_t kFilePiece = 64 * 1024;

// Owns one descriptor and closes it once. Copying is deleted because two owners would close the
// same number twice, by which time it may belong to another file.
struct FileHandle {
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd;
};
// Counted in decoded bytes, so the header may hold up to 256 hex digits.
constexpr size_t kMaxSignatureBytes = 128;

// Relative paths are taken from `dir`: "conf" and "keys/a.pem" give "conf/keys/a.pem". Absolute
// and empty paths come back unchanged, and so does a relative path when `dir` is empty.
std::string Resolve(const std::string& dir, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return dir.empty() ? path : dir + "/" + path;
}

bool HashFile(const std::string& path, uint32_t* size, std::string* sha) {
    uint64_t total = 0;
    std::string hex;
    // Sizes are kept in 32 bits, so a larger file counts as a failure instead of being announced
    // with a truncated size. Both outputs stay untouched then.
    if (!fota::Sha256OfFile(path, &total, &hex) || total > UINT32_MAX) return false;
    *size = static_cast<uint32_t>(total);
    *sha = hex;
    return true;
}

bool ReadJsonFile(const std::string& path, json* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *out = json::parse(text, nullptr, false);
    return !out->is_discarded() && out->is_object();
}

bool UInt32Of(const json& value, uint32_t* out) {
    // The JSON parser stores non-negative integers as unsigned, so -1, 1.0 and "5" all fail here.
    // The range is tested in 64 bits before narrowing.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value.get<uint64_t>());
    return true;
}

// A missing or non-integer value means no delay, and the rest is clamped: -5 becomes 0 and 500000
// becomes 120000.
int BoundedMs(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, kMaxDelayMs));
}

// Fields that are absent keep the value `faults` came with. Most malformed values are passed over
// or clamped; a wrong list type or a wrong answer code stops the load.
bool LoadFaults(const json& j, FotaFaults* faults, std::string* error) {
    if (!j.is_object()) {
        *error = "\"faults\" must be an object";
        return false;
    }
    // Pairs each key with the set it fills, so both lists share one loop. Entries that are not
    // strings are skipped.
    for (auto [key, names] : {std::pair{"corruptFiles", &faults->corruptFiles},
                              std::pair{"longerFiles", &faults->longerFiles}}) {
        auto it = j.find(key);
        if (it == j.end()) continue;
        if (!it->is_array()) {
            *error = std::string("\"") + key + "\" must be a list of file names";
            return false;
        }
        for (const json& name : *it)
            if (name.is_string()) names->insert(name.get<std::string>());
    }
    faults->nAnswerDelayMs = BoundedMs(j, "answerDelayMs");
    faults->nStallMs = BoundedMs(j, "stallMs");
    // The cap of 1 << 30 keeps the value within an int. Zero means no speed limit, as the file
    // handler paces only positive rates.
    if (auto it = j.find("bytesPerSecond"); it != j.end() && it->is_number_integer())
        faults->nBytesPerSecond =
            static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 1 << 30));
    if (auto it = j.find("ignoreRanges"); it != j.end() && it->is_boolean())
        faults->bIgnoreRanges = it->get<bool>();
    if (auto it = j.find("refuseRanges"); it != j.end() && it->is_boolean())
        faults->bRefuseRanges = it->get<bool>();
    // Anything below zero becomes -1, which switches the stall off; 0 is a real setting that
    // stalls before the first byte.
    if (auto it = j.find("stallAfterBytes"); it != j.end() && it->is_number_integer())
        faults->nStallAfterBytes = std::max<int64_t>(-1, it->get<int64_t>());
    if (auto it = j.find("answerCode"); it != j.end()) {
        if (!it->is_number_integer() || !fota::IsClientErrorCode(it->get<int32_t>())) {
            *error = "\"answerCode\" must be a client error code";
            return false;
        }
        faults->nAnswerCode = it->get<int32_t>();
    }
    return true;
}

// Fills the client ids and keys straight into `config`, so a failure can leave part of them there;
// callers must drop the configuration when this returns false.
bool LoadKeys(const std::string& listPath, FotaServiceConfig* config, std::string* error) {
    json list;
    if (!ReadJsonFile(listPath, &list)) {
        *error = "cannot read the public key list " + listPath;
        return false;
    }
    // Key files are looked up next to the list itself, not next to the service configuration that
    // names the list.
    std::string dir = fs::path(listPath).parent_path().string();
    auto clients = list.find("clientIds");
    auto keys = list.find("keys");
    if (clients == list.end() || !clients->is_array() || keys == list.end() || !keys->is_array()) {
        *error = listPath + " needs \"clientIds\" and \"keys\" lists";
        return false;
    }
    for (const json& id : *clients) {
        uint32_t value = 0;
        if (!UInt32Of(id, &value)) {
            *error = listPath + ": a client id is not a 32-bit number";
            return false;
        }
        config->clientIds.insert(value);
    }
    for (const json& key : *keys) {
        uint32_t id = 0;
        // The order of these tests matters: reading a missing key from a const JSON object is
        // undefined, so each contains() must come before its lookup.
        if (!key.is_object() || !key.contains("id") || !UInt32Of(key["id"], &id) ||
            !key.contains("file") || !key["file"].is_string()) {
            *error = listPath + ": every key needs an \"id\" and a \"file\"";
            return false;
        }
        std::string path = Resolve(dir, key["file"].get<std::string>());
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) {
            *error = "cannot read the public key " + path;
            return false;
        }
        EVP_PKEY* pkey = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        // A file that does not parse gives a null key. Freeing null does nothing, so one branch
        // handles both an unreadable key and one of another type.
        if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_DSA) {
            EVP_PKEY_free(pkey);
            *error = path + " is not a DSA public key";
            return false;
        }
        // The shared pointer takes over the key and frees it with the last copy of the
        // configuration. If an id is listed twice, the later key replaces the earlier one, which
        // is released.
        config->keys[id] = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
    }
    return true;
}

// Files are hashed here, once, so the size and digest a query announces are those from load time,
// while the content is read from disk again on each download.
bool LoadPackage(const json& j, const std::string& packageRoot, const FotaFaults& defaults,
                 FotaServedPackage* package, std::string* error) {
    if (!j.is_object() || !j.contains("cuRef") || !j["cuRef"].is_string() ||
        !j.contains("version") || !j["version"].is_string()) {
        *error = "every package needs a \"cuRef\" and a \"version\"";
        return false;
    }
    package->strCuRef = j["cuRef"].get<std::string>();
    package->strVersion = j["version"].get<std::string>();
    // An empty list means the package is offered to every installed version.
    if (auto it = j.find("fromVersions"); it != j.end()) {
        if (!it->is_array()) {
            *error = "\"fromVersions\" must be a list";
            return false;
        }
        for (const json& v : *it)
            if (v.is_string()) package->fromVersions.push_back(v.get<std::string>());
    }
    // The folder defaults to one named after the cuRef; a "folder" entry replaces it and may be
    // absolute.
    std::string folder = packageRoot + "/" + package->strCuRef;
    if (auto it = j.find("folder"); it != j.end() && it->is_string())
        folder = Resolve(packageRoot, it->get<std::string>());

    std::vector<std::pair<std::string, std::string>> files;  // name, path
    if (auto it = j.find("files"); it != j.end()) {
        if (!it->is_array()) {
            *error = "\"files\" must be a list";
            return false;
        }
        for (const json& f : *it) {
            if (f.is_string()) {
                // A plain string is both the announced name and the file name below the folder.
                files.emplace_back(f.get<std::string>(), folder + "/" + f.get<std::string>());
            } else if (f.is_object() && f.contains("name") && f["name"].is_string()) {
                std::string name = f["name"].get<std::string>();
                // The object form can serve a file under another name: name "a.bin" with path
                // "/tmp/b.bin" announces a.bin and sends the content of b.bin. Without a path the
                // name is used for both.
                std::string path = f.contains("path") && f["path"].is_string()
                                       ? f["path"].get<std::string>()
                                       : name;
                files.emplace_back(name, Resolve(folder, path));
            } else {
                *error = "a package file needs a name";
                return false;
            }
        }
    } else {
        std::error_code ec;
        std::vector<std::string> names;
        // The error code form keeps the iterator from throwing, and an error ends the loop and is
        // reported below. Subfolders are not entered.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) names.push_back(it->path().filename().string());
        if (ec) {
            *error = "cannot list the package folder " + folder;
            return false;
        }
        // Directory order is unspecified, so sorting keeps the announced file order the same from
        // run to run.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) files.emplace_back(name, folder + "/" + name);
    }
    for (auto& [name, path] : files) {
        FotaServedFile served{name, path, 0, {}};
        if (!HashFile(path, &served.nSize, &served.strSha256)) {
            *error = "cannot read the package file " + path;
            return false;
        }
        package->files.push_back(std::move(served));
    }
    package->faults = defaults;
    if (auto it = j.find("faults"); it != j.end()) {
        package->faults = FotaFaults{};
        if (!LoadFaults(*it, &package->faults, error)) return false;
    }
    return true;
}

// An HTTP failure without a client code, as a plain web server gives one.
void SetPlainError(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain");
}

// Sends the code and message as a JSON body. The HTTP status is separate from the code: "no
// software available" goes out with status 200.
void Answer(httplib::Response& res, int status, int32_t code, const std::string& message) {
    res.status = status;
    res.set_content(fota::EncodeErrorAnswer({code, message}), "application/json");
}

// Decodes hex digits in either case, so "0aFf" gives the bytes 0x0a and 0xff. An odd length, too
// many digits or a foreign character clears `ok`. Empty text counts as valid and gives no bytes,
// so the caller has to test for that itself.
std::vector<unsigned char> Unhex(const std::string& text, bool* ok) {
    std::vector<unsigned char> out;
    *ok = text.size() % 2 == 0 && text.size() / 2 <= kMaxSignatureBytes;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; *ok && i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            *ok = false;
        else
            out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// SHA-1 of the body, DSA signature checked with the named key.
bool SignatureVerifies(const FotaServiceConfig& config, const httplib::Request& req) {
    uint32_t keyId = 0, clientId = 0;
    // Both ids must parse and be known before the signature is looked at; each failure gives the
    // same plain false, so the answer does not tell which test failed.
    if (!ParseFotaId(req.get_header_value(fota::kKeyIdHeader), &keyId) ||
        !ParseFotaId(req.get_header_value(fota::kClientIdHeader), &clientId))
        return false;
    if (!config.clientIds.count(clientId)) return false;
    auto key = config.keys.find(keyId);
    if (key == config.keys.end()) return false;
    bool ok = false;
    std::vector<unsigned char> signature = Unhex(req.get_header_value(fota::kSignatureHeader), &ok);
    if (!ok || signature.empty()) return false;
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The hash runs over the body exactly as received, before any JSON decoding, so a client must
    // sign the very bytes it sends.
    SHA1(reinterpret_cast<const unsigned char*>(req.body.data()), req.body.size(), digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->second.get(), nullptr);
    if (!ctx) return false;
    // Verification returns 1 for a match, 0 for a mismatch and a negative number for an error, so
    // it has to be compared with 1 and not used as a truth value.
    bool verified =
        EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    return verified;
}

// Refuses a signed request that is older than five minutes (or dated that
// far ahead) or whose nonce was seen before: a captured request cannot be
// sent again. Nonces are forgotten once their requests would be too old.
class ReplayGuard {
  public:
    static constexpr int64_t kMaxAgeSeconds = 300;

    // Takes the time in seconds since the epoch. Both limits are inclusive: with a clock at 1000,
    // times from 700 to 1300 pass. A false return sets `why`, which the handlers send as the
    // message.
    bool Admit(int64_t time, const std::string& nonce, std::string* why) {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        if (time < now - kMaxAgeSeconds) {
            *why = "request older than 5 minutes";
            return false;
        }
        if (time > now + kMaxAgeSeconds) {
            *why = "request dated more than 5 minutes ahead";
            return false;
        }
        // The time tests need no shared data and run before the lock. Clean-up and insertion share
        // one lock, so two requests with the same nonce at the same moment cannot both get in.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_seen.begin(); it != m_seen.end();) {
            // Uses the same limit as the age test above: at 1000 an entry dated 699 goes and one
            // dated 700 stays, since its request would still be young enough. This also keeps the
            // map from growing without end.
            it = it->second < now - kMaxAgeSeconds ? m_seen.erase(it) : std::next(it);
        }
        // Inserting leaves an existing entry alone and reports false, so lookup and storing are
        // one step.
        if (!m_seen.emplace(nonce, time).second) {
            *why = "request seen before";
            return false;
        }
        return true;
    }

  private:
    std::mutex m_mutex;
    // Maps each nonce to the time its request claims, not to its arrival, so a request dated ahead
    // is remembered for longer.
    std::map<std::string, int64_t> m_seen;
};

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The first package in configuration order that fits wins, so specific fromVersions entries belong
// before a package open to every version. The pointer leads into `config` and is valid as long as
// that is; null means nothing to offer.
const FotaServedPackage* FindForHandset(const FotaServiceConfig& config, const std::string& cuRef,
                                        const std::string& version) {
    for (const FotaServedPackage& p : config.packages) {
        if (p.strCuRef != cuRef) continue;
        if (p.fromVersions.empty() || std::find(p.fromVersions.begin(), p.fromVersions.end(),
                                                version) != p.fromVersions.end())
            return &p;
    }
    return nullptr;
}

void HandleQuery(const FotaServiceConfig& config, ReplayGuard& guard, const httplib::Request& req,
                 httplib::Response& res) {
    if (!SignatureVerifies(config, req))
        return Answer(res, 403, fota::kNotAuthorized, "signature refused");
    fota::QueryRequest query;
    if (fota::DecodeQueryRequest(req.body, &query) != fota::kDone)
        return Answer(res, 400, fota::kProtocolError, "malformed query");
    std::string why;
    // Comes after the signature check, so a request that failed it leaves no nonce behind and
    // cannot use up one that a genuine client will send.
    if (!guard.Admit(query.nTime, query.strNonce, &why))
        return Answer(res, 403, fota::kNotAuthorized, why);
    const FotaServedPackage* package = FindForHandset(config, query.strCuRef, query.strVersion);
    if (!package) return Answer(res, 200, fota::kNoSoftware, "no software available");
    if (package->faults.nAnswerDelayMs > 0) {
        // A configured pause function stands in for the real sleep, so a caller can observe or
        // shorten the delay.
        if (config.pause) {
            config.pause(package->faults.nAnswerDelayMs);
        } else {
            SleepMs(package->faults.nAnswerDelayMs);
        }
    }
    // The injected code replaces the file list but still comes after the delay, so both faults can
    // be combined.
    if (package->faults.nAnswerCode != 0)
        return Answer(res, 200, package->faults.nAnswerCode, "injected answer");
    fota::QueryAnswer answer;
    answer.strVersion = package->strVersion;
    // Announces the sizes and digests from load time; corruption and extra bytes are added in the
    // file route, so the client can notice the difference.
    for (const FotaServedFile& f : package->files)
        answer.files.push_back({f.strName, f.nSize, f.strSha256});
    res.set_content(fota::EncodeQueryAnswer(answer), "application/json");
}

void HandleFile(const FotaServiceConfig& config, ReplayGuard& guard, const httplib::Request& req,
                httplib::Response& res) {
    if (!SignatureVerifies(config, req))
        return Answer(res, 403, fota::kNotAuthorized, "signature refused");
    fota::FileRequest request;
    if (fota::DecodeFileRequest(req.body, &request) != fota::kDone)
        return Answer(res, 400, fota::kProtocolError, "malformed file request");
    std::string why;
    if (!guard.Admit(request.nTime, request.strNonce, &why))
        return Answer(res, 403, fota::kNotAuthorized, why);
    const FotaServedPackage* package = nullptr;
    // The version in a file request is the one being downloaded, so it is compared with the
    // package's own version and fromVersions plays no part.
    for (const FotaServedPackage& p : config.packages)
        if (p.strCuRef == request.strCuRef && p.strVersion == request.strVersion) package = &p;
    const FotaServedFile* file = nullptr;
    if (package)
        for (const FotaServedFile& f : package->files)
            if (f.strName == request.strName) file = &f;
    if (!file) return Answer(res, 404, fota::kFileNotFound, "no such file");

    // Opened before any answer is started, so a file deleted since loading still gets a proper
    // 404. The handle is shared because the callback below must be copyable; the file closes when
    // the last copy of the callback is gone.
    auto in = std::make_shared<FileHandle>(::open(file->strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in->fd < 0) return Answer(res, 404, fota::kFileNotFound, "file gone");
    FotaFaults faults = package->faults;
    bool corrupt = faults.corruptFiles.count(file->strName) > 0;
    // An empty file is "corrupted" by one byte too many.
    const bool longer = faults.longerFiles.count(file->strName) > 0;
    const size_t size = file->nSize;
    // For example, a 500-byte file in longerFiles is sent as 1500 bytes, and an empty file in
    // corruptFiles as 1.
    size_t length = size + (corrupt && size == 0 ? 1 : 0) + (longer ? 1000 : 0);
    if (length == 0) return res.set_content(std::string(), "application/octet-stream");
    // The answer is the whole file; a request with a Range header gets the
    // bytes it names (206 with Content-Range), which is why every piece is
    // read at the offset it is asked for. A server that ignores ranges
    // answers 200 with the whole file all the same.
    if (faults.bRefuseRanges && !req.ranges.empty())
        return SetPlainError(res, 416, "ranges are not served");
    // The server library has parsed the ranges already and applies them after this handler
    // returns, so emptying the list is what makes it send the whole file.
    if (faults.bIgnoreRanges) const_cast<httplib::Request&>(req).ranges.clear();
    // The library calls this again and again with the next offset until everything is sent, and
    // each call writes one piece. The callback runs after the handler has returned, so it holds
    // copies and the shared file handle, not references to locals.
    res.set_content_provider(
        length, "application/octet-stream",
        [in, faults, corrupt, size, length](size_t offset, size_t, httplib::DataSink& sink) {
            // The limit is a position in the file, not a count of bytes sent in this answer: with
            // a limit of 1000, a resumed download starting at 1000 stalls at once.
            if (faults.nStallAfterBytes >= 0 &&
                offset >= static_cast<uint64_t>(faults.nStallAfterBytes)) {
                // Waits in short steps so that a client that hangs up ends the wait early and
                // frees the server thread.
                for (int waited = 0; waited < faults.nStallMs && sink.is_writable(); waited += 50)
                    SleepMs(50);
                return false;  // drop the connection
            }
            size_t piece = kFilePiece;
            if (faults.nBytesPerSecond > 0)
                piece = std::max<size_t>(1, static_cast<size_t>(faults.nBytesPerSecond) / 10);
            // Ends a piece exactly at the stall point: with a limit of 100000 the pieces are 65536
            // and 34464 bytes. The subtraction cannot wrap, as an offset at or past the limit has
            // returned above.
            if (faults.nStallAfterBytes >= 0)
                piece =
                    std::min<size_t>(piece, static_cast<size_t>(faults.nStallAfterBytes) - offset);
            piece = std::min(piece, length - offset);
            std::vector<char> buffer(piece);
            size_t got = 0;
            if (offset < size) {
                // A piece can straddle the real end of the file: with size 500 and length 1500,
                // the first 500 bytes are read and the other 1000 are filled in below.
                const size_t want = std::min(piece, size - offset);
                const ssize_t n = ::pread(in->fd, buffer.data(), want, static_cast<off_t>(offset));
                // The file ended before its announced size: cut the connection.
                if (n != static_cast<ssize_t>(want)) return false;
                got = want;
            }
            if (got < piece) {
                // Past the file's end: more bytes than the answer announced
                // (or the one byte of a "corrupted" empty file).
                std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got), buffer.end(), 'x');
                got = piece;
            }
            // Flipping one byte keeps the length right and breaks the digest, so the client finds
            // the damage only by hashing. It applies to the piece at offset 0, so a range that
            // starts later gets the true bytes.
            if (corrupt && offset == 0 && size > 0) buffer[0] = static_cast<char>(buffer[0] ^ 0xFF);
            if (faults.nBytesPerSecond > 0) SleepMs(100);
            return sink.write(buffer.data(), got);
        });
}

}  // namespace

// Starts from a fresh configuration and fills it step by step, so after a false return it may be
// half filled and should not be served. Relative paths inside are taken from `configDir`.
bool LoadFotaServiceConfig(const json& j, const std::string& configDir, FotaServiceConfig* config,
                           std::string* error) {
    *config = FotaServiceConfig{};
    if (!j.is_object()) {
        *error = "\"fota\" must be an object";
        return false;
    }
    if (auto it = j.find("basePath"); it != j.end()) {
        if (!it->is_string() || it->get<std::string>().empty() ||
            it->get<std::string>()[0] != '/') {
            *error = "\"basePath\" must start with \"/\"";
            return false;
        }
        config->strBasePath = it->get<std::string>();
        // The route paths are appended directly to the base, so trailing slashes are cut: "/fota/"
        // becomes "/fota". The loop stops at a single "/", which the next step turns into an empty
        // base.
        while (config->strBasePath.size() > 1 && config->strBasePath.back() == '/')
            config->strBasePath.pop_back();
        if (config->strBasePath == "/") config->strBasePath.clear();
    }
    auto keys = j.find("publicKeyList");
    if (keys == j.end() || !keys->is_string()) {
        *error = "\"publicKeyList\" names the file of the public signing keys";
        return false;
    }
    if (!LoadKeys(Resolve(configDir, keys->get<std::string>()), config, error)) return false;
    // The service-wide faults must be loaded before the packages, because each package copies them
    // while it loads.
    FotaFaults defaults;
    if (auto it = j.find("faults"); it != j.end() && !LoadFaults(*it, &defaults, error))
        return false;
    // Without a "packageFolder" the packages are looked up beside the configuration.
    std::string packageRoot = configDir;
    if (auto it = j.find("packageFolder"); it != j.end() && it->is_string())
        packageRoot = Resolve(configDir, it->get<std::string>());
    if (auto it = j.find("packages"); it != j.end()) {
        if (!it->is_array()) {
            *error = "\"packages\" must be a list";
            return false;
        }
        for (const json& p : *it) {
            FotaServedPackage package;
            // One bad package fails the whole configuration, so a mistake shows at start-up and
            // not as a missing update later.
            if (!LoadPackage(p, packageRoot, defaults, &package, error)) return false;
            config->packages.push_back(std::move(package));
        }
    }
    return true;
}

// One guard serves both routes, so a nonce spent on a query is refused in a file request too. The
// callbacks share ownership of guard and configuration, which keeps both alive as long as the
// server holds its routes.
void RegisterFotaRoutes(httplib::Server& server, std::shared_ptr<const FotaServiceConfig> config) {
    auto guard = std::make_shared<ReplayGuard>();
    server.Post(config->strBasePath + fota::kQueryPath,
                [config, guard](const httplib::Request& req, httplib::Response& res) {
                    HandleQuery(*config, *guard, req, res);
                });
    server.Post(config->strBasePath + fota::kFilePath,
                [config, guard](const httplib::Request& req, httplib::Response& res) {
                    HandleFile(*config, *guard, req, res);
                });
}

void RegisterFotaRoutes(httplib::SSLServer& server, const json& fotaConfig,
                        const std::string& configDir) {
    auto config = std::make_shared<FotaServiceConfig>();
    std::string error;
    // The configuration is filled while this function is its sole owner, then handed on as const,
    // so the handlers can read it from several threads without a lock.
    if (LoadFotaServiceConfig(fotaConfig, configDir, config.get(), &error)) {
        RegisterFotaRoutes(static_cast<httplib::Server&>(server), config);
        return;
    }
    std::fprintf(stderr, "fota: %s\n", error.c_str());
    // A broken configuration does not stop the server. The service's paths then answer 500 with a
    // code that names the cause, and the details go to stderr.
    std::string base = "/fota";
    if (fotaConfig.is_object() && fotaConfig.contains("basePath") &&
        fotaConfig["basePath"].is_string())
        base = fotaConfig["basePath"].get<std::string>();
    // The route is a regular expression, so this one handler catches every POST below the base
    // path.
    server.Post(base + "/.*", [](const httplib::Request&, httplib::Response& res) {
        Answer(res, 500, fota::kConfigFile, "the FOTA service is not configured");
    });
}

}  // namespace pelmo::sim
