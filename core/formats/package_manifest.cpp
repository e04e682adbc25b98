#include "core/formats/package_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/formats/scrambled_file.h"
#include "core/formats/signature_check.h"
#include "core/lane/lane_context.h"
#include "core/messages/printable_text.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr size_t kDigestChars = 64;
constexpr size_t kMaxManifestBytes = 1 << 20;
// The scrambled files a lane decodes whole are small; a perso image is a
// few hundred KiB.
constexpr size_t kMaxScrambledBytes = size_t{256} << 20;
constexpr const char* kDataFolder = "bin/data/";
constexpr const char* kConfigurationFolder = "bin/configuration/";
constexpr const char* kConfigurationPrefix = "../configuration/";

bool IsLowerHex(std::string_view text) {
    return text.size() == kDigestChars && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A plain name of one of the two folders: "NAME" or "../configuration/NAME".
bool IsPackageName(std::string_view name) {
    if (name.substr(0, std::string_view(kConfigurationPrefix).size()) == kConfigurationPrefix)
        name.remove_prefix(std::string_view(kConfigurationPrefix).size());
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

std::string WithSlash(const std::string& root) {
    if (root.empty() || root.back() == '/') return root;
    return root + "/";
}

bool ReadSmallFile(const std::string& path, std::string* text, bool* exists) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    *exists = f != nullptr || errno != ENOENT;
    if (f == nullptr) return false;
    text->clear();
    char block[8192];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) {
        text->append(block, n);
        if (text->size() > kMaxManifestBytes) break;
    }
    bool ok = !std::ferror(f) && text->size() <= kMaxManifestBytes;
    std::fclose(f);
    return ok;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

// True when `path` is a symbolic link whose target lies outside both
// package folders of `root` (or cannot be told).
bool LeadsOutside(const std::string& root, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    const std::string target = RealPath(path);
    if (target.empty()) return false;  // dangling: read as missing
    for (const char* folder : {kDataFolder, kConfigurationFolder}) {
        const std::string inside = RealPath(WithSlash(root) + folder);
        if (!inside.empty() && target.compare(0, inside.size() + 1, inside + "/") == 0)
            return false;
    }
    return true;
}

// The digests the lanes' checks found, by path.
std::mutex g_checkedLock;
std::map<std::string, std::string> g_checked;  // under g_checkedLock

void NoteChecked(const std::string& path, const std::string& digest) {
    std::lock_guard<std::mutex> lock(g_checkedLock);
    if (digest.empty())
        g_checked.erase(path);
    else
        g_checked[path] = digest;
}

}  // namespace

bool ParseSha256Sums(std::string_view text, std::vector<ManifestEntry>* entries,
                     std::string* error) {
    entries->clear();
    std::set<std::string> seen;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        ++line;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            *error = "line " + std::to_string(line) + " has no line end";
            return false;
        }
        std::string_view current = text.substr(pos, end - pos);
        pos = end + 1;
        // digest, one blank, the mode marker (' ' text, '*' binary), the name
        if (current.size() < kDigestChars + 3 || !IsLowerHex(current.substr(0, kDigestChars)) ||
            current[kDigestChars] != ' ' ||
            (current[kDigestChars + 1] != ' ' && current[kDigestChars + 1] != '*')) {
            *error = "line " + std::to_string(line) + " is not \"<sha256>  <file>\"";
            return false;
        }
        std::string name(current.substr(kDigestChars + 2));
        if (!IsPackageName(name)) {
            *error = "line " + std::to_string(line) + " names no file of the package: \"" +
                     PrintableText(name) + "\"";
            return false;
        }
        if (!seen.insert(name).second) {
            *error = "line " + std::to_string(line) + " lists " + name + " a second time";
            return false;
        }
        entries->push_back({std::string(current.substr(0, kDigestChars)), std::move(name)});
    }
    return true;
}

std::string FormatSha256Sums(std::vector<ManifestEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.strName < b.strName; });
    std::string text;
    for (const ManifestEntry& e : entries) text += e.strSha256 + "  " + e.strName + "\n";
    return text;
}

std::vector<std::string> PackageFileNames(const std::string& root) {
    std::vector<std::string> names;
    auto add = [&](const std::string& folder, const std::string& prefix) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::error_code typeError;
            if (!entry.is_regular_file(typeError) && !entry.is_symlink(typeError)) continue;
            std::string name = entry.path().filename().string();
            if (prefix.empty() && (name == kPackageManifestName || name == kPackageSignatureName))
                continue;
            names.push_back(prefix + name);
        }
    };
    add(WithSlash(root) + kDataFolder, "");
    add(WithSlash(root) + kConfigurationFolder, kConfigurationPrefix);
    std::sort(names.begin(), names.end());
    return names;
}

std::string ManifestNameOfPath(const std::string& root, const std::string& path) {
    const std::string data = WithSlash(root) + kDataFolder;
    const std::string configuration = WithSlash(root) + kConfigurationFolder;
    std::string name;
    if (path.compare(0, data.size(), data) == 0) {
        name = path.substr(data.size());
    } else if (path.compare(0, configuration.size(), configuration) == 0) {
        name = kConfigurationPrefix + path.substr(configuration.size());
    }
    return IsPackageName(name) ? name : std::string();
}

PackageManifest::PackageManifest(const std::string& root, const std::string& publicKeyPath)
    : m_root(WithSlash(root)) {
    const std::string manifestPath = m_root + kDataFolder + kPackageManifestName;
    const std::string signaturePath = m_root + kDataFolder + kPackageSignatureName;
    std::string text;
    bool manifestExists = false;
    bool readable = ReadSmallFile(manifestPath, &text, &manifestExists);
    if (!manifestExists) {
        // A signature left without its manifest: the manifest was taken away.
        if (::access(signaturePath.c_str(), F_OK) == 0) {
            m_state = State::kUntrusted;
            m_cause = std::string(kPackageSignatureName) + " is there but " + kPackageManifestName +
                      " is missing";
        } else if (!publicKeyPath.empty()) {
            // Where a key is named, taking both files away must not turn
            // the checks off.
            m_state = State::kUntrusted;
            m_cause = std::string("a package key is named (") + publicKeyPath + ") but " +
                      kPackageManifestName + " is missing";
        }
        return;
    }
    m_state = State::kUntrusted;
    if (!readable) {
        m_cause = std::string("cannot read ") + kPackageManifestName;
        return;
    }
    std::string error;
    if (!ParseSha256Sums(text, &m_entries, &error)) {
        m_cause = std::string(kPackageManifestName) + " " + error;
        m_entries.clear();
        return;
    }
    if (!VerifyDetachedSignature(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                 signaturePath, publicKeyPath, &error)) {
        m_cause = error;
        return;
    }
    m_state = State::kTrusted;
}

std::string PackageManifest::PathOfName(const std::string& name) const {
    return name.compare(0, std::string(kConfigurationPrefix).size(), kConfigurationPrefix) == 0
               ? m_root + kConfigurationFolder +
                     name.substr(std::string(kConfigurationPrefix).size())
               : m_root + kDataFolder + name;
}

PackageFileVerdict PackageManifest::Judge(const std::string& name, const std::string& path,
                                          std::string found) const {
    PackageFileVerdict v;
    v.strName = name;
    v.strFound = std::move(found);
    for (const ManifestEntry& e : m_entries) {
        if (e.strName == name) v.strListed = e.strSha256;
    }
    if (LeadsOutside(m_root, path)) {
        v.kind = PackageFileVerdict::Kind::kOutside;
    } else if (m_state == State::kAbsent) {
        v.kind = PackageFileVerdict::Kind::kUnchecked;
    } else if (m_state == State::kUntrusted) {
        v.kind = PackageFileVerdict::Kind::kUntrusted;
    } else if (v.strListed.empty()) {
        v.kind = PackageFileVerdict::Kind::kUnlisted;
    } else if (v.strFound.empty()) {
        v.kind = PackageFileVerdict::Kind::kMissing;
    } else if (v.strFound != v.strListed) {
        v.kind = PackageFileVerdict::Kind::kChanged;
    }
    return v;
}

PackageFileVerdict PackageManifest::CheckName(const std::string& name) const {
    const std::string path = PathOfName(name);
    std::string found;
    std::string ignored;
    if (!IsRegularFile(path) || !Sha256OfFile(path, &found, nullptr, &ignored)) found.clear();
    return Judge(name, path, std::move(found));
}

PackageFileVerdict PackageManifest::Check(const std::string& path) const {
    std::string name = ManifestNameOfPath(m_root, path);
    if (!name.empty()) return CheckName(name);
    // Outside the package's folders: never listed.
    PackageFileVerdict v;
    v.strName = path;
    std::string ignored;
    if (!Sha256OfFile(path, &v.strFound, nullptr, &ignored)) v.strFound.clear();
    v.kind = m_state == State::kAbsent    ? PackageFileVerdict::Kind::kUnchecked
             : m_state == State::kTrusted ? PackageFileVerdict::Kind::kUnlisted
                                          : PackageFileVerdict::Kind::kUntrusted;
    return v;
}

PackageFileVerdict PackageManifest::CheckBytes(const std::string& path, const uint8_t* data,
                                               size_t size) const {
    std::string name = ManifestNameOfPath(m_root, path);
    PackageFileVerdict v = Judge(name.empty() ? path : name, path, Sha256Hex(data, size));
    // Outside the package's folders: never listed.
    if (name.empty() && v.kind != PackageFileVerdict::Kind::kOutside && m_state == State::kTrusted)
        v.kind = PackageFileVerdict::Kind::kUnlisted;
    return v;
}

std::vector<PackageFileVerdict> PackageManifest::CheckAll() const {
    std::set<std::string> names;
    for (const ManifestEntry& e : m_entries) names.insert(e.strName);
    for (const std::string& name : PackageFileNames(m_root)) names.insert(name);
    std::vector<PackageFileVerdict> out;
    for (const std::string& name : names) out.push_back(CheckName(name));
    return out;
}

std::string DescribeVerdict(const PackageFileVerdict& v, const PackageManifest& manifest) {
    std::string what;
    switch (v.kind) {
        case PackageFileVerdict::Kind::kOk:
            what = "matches " + std::string(kPackageManifestName);
            break;
        case PackageFileVerdict::Kind::kUnchecked:
            what = std::string("not checked, the package has no ") + kPackageManifestName;
            break;
        case PackageFileVerdict::Kind::kChanged:
            what = "changed since " + std::string(kPackageManifestName) + " was signed";
            break;
        case PackageFileVerdict::Kind::kMissing:
            what = "listed in " + std::string(kPackageManifestName) + " but missing or unreadable";
            break;
        case PackageFileVerdict::Kind::kUnlisted:
            what = "not listed in " + std::string(kPackageManifestName);
            break;
        case PackageFileVerdict::Kind::kUntrusted:
            what = std::string(kPackageManifestName) + " is not trusted: " + manifest.Cause();
            break;
        case PackageFileVerdict::Kind::kOutside:
            what = "a symbolic link that leads out of the package";
            break;
    }
    return v.strName + ": " + what + "; listed " + (v.strListed.empty() ? "none" : v.strListed) +
           ", found " + (v.strFound.empty() ? "none" : v.strFound);
}

namespace {

// The lane's side of a verdict: logs the refusal, or the warning about a
// package without a manifest, and notes what a trusted check found.
bool AcceptLaneVerdict(const PackageManifest& manifest, const std::string& path,
                       const PackageFileVerdict& verdict) {
    if (!verdict.Loadable()) {
        NoteChecked(path, std::string());
        LaneLog("package file refused: %s", DescribeVerdict(verdict, manifest).c_str());
        return false;
    }
    if (verdict.kind == PackageFileVerdict::Kind::kUnchecked) {
        NoteChecked(path, std::string());
        static std::mutex warnedLock;
        static std::set<std::string> warnedRoots;
        std::lock_guard<std::mutex> lock(warnedLock);
        if (warnedRoots.insert(g_strToolRoot).second) {
            LaneLog("warning: the local package has no %s: its files are loaded unchecked",
                    kPackageManifestName);
        }
        return true;
    }
    NoteChecked(path, verdict.strListed);
    LaneLog("package file checked: %s %s", verdict.strName.c_str(), verdict.strListed.c_str());
    return true;
}

}  // namespace

bool CheckLanePackageFile(const PackageManifest& manifest, const std::string& path) {
    PackageFileVerdict verdict;
    if (manifest.GetState() == PackageManifest::State::kAbsent) {
        // Nothing to compare: the file is not read here.
        static const uint8_t kNothing = 0;
        verdict = manifest.CheckBytes(path, &kNothing, 0);
        verdict.strFound.clear();
    } else {
        verdict = manifest.Check(path);
    }
    return AcceptLaneVerdict(manifest, path, verdict);
}

bool ReadLanePackageFile(const PackageManifest& manifest, const std::string& path, size_t maxBytes,
                         std::vector<uint8_t>* bytes) {
    bytes->clear();
    FILE* f = std::fopen(path.c_str(), "rbe");
    bool read = f != nullptr;
    if (f != nullptr) {
        uint8_t block[16384];
        size_t n = 0;
        while (read && (n = std::fread(block, 1, sizeof block, f)) > 0) {
            if (bytes->size() + n > maxBytes)
                read = false;
            else
                bytes->insert(bytes->end(), block, block + n);
        }
        read = read && !std::ferror(f);
        std::fclose(f);
    }
    if (!read) bytes->clear();
    PackageFileVerdict verdict = manifest.CheckBytes(path, bytes->data(), bytes->size());
    if (!read) verdict.strFound.clear();
    if (!read && verdict.kind == PackageFileVerdict::Kind::kChanged)
        verdict.kind = PackageFileVerdict::Kind::kMissing;
    if (!AcceptLaneVerdict(manifest, path, verdict) || !read) {
        bytes->clear();
        return false;
    }
    return true;
}

std::unique_ptr<uint8_t[]> ReadCheckedScrambledFile(const PackageManifest& manifest,
                                                    const std::string& path, size_t* length) {
    *length = 0;
    std::vector<uint8_t> bytes;
    if (!ReadLanePackageFile(manifest, path, kMaxScrambledBytes, &bytes)) return nullptr;
    return DecodeScrambledBuffer(bytes.data(), bytes.size(), length);
}

std::string CheckedDigestOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_checkedLock);
    auto it = g_checked.find(path);
    return it == g_checked.end() ? std::string() : it->second;
}

bool LanePackageUnchecked() {
    return OpenLanePackageManifest().GetState() == PackageManifest::State::kAbsent;
}

PackageManifest OpenLanePackageManifest() {
    return PackageManifest(g_strToolRoot, TheInstallation().strPackagePublicKey);
}

}  // namespace pelmo
