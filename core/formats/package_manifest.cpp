#include "core/formats/package_manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/formats/signature_check.h"
#include "core/lane/lane_context.h"
#include "core/settings/installation_settings.h"
#include "core/settings/settings.h"

namespace pelmo {

namespace {

constexpr size_t kDigestChars = 64;
constexpr size_t kMaxManifestBytes = 1 << 20;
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
            *error = "line " + std::to_string(line) + " names no file of the package";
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
            if (!entry.is_regular_file(typeError)) continue;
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

PackageFileVerdict PackageManifest::CheckName(const std::string& name) const {
    PackageFileVerdict v;
    v.strName = name;
    for (const ManifestEntry& e : m_entries) {
        if (e.strName == name) v.strListed = e.strSha256;
    }
    const std::string path =
        name.compare(0, std::string(kConfigurationPrefix).size(), kConfigurationPrefix) == 0
            ? m_root + kConfigurationFolder + name.substr(std::string(kConfigurationPrefix).size())
            : m_root + kDataFolder + name;
    std::string ignored;
    if (!IsRegularFile(path) || !Sha256OfFile(path, &v.strFound, nullptr, &ignored))
        v.strFound.clear();
    if (m_state == State::kAbsent) {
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
    }
    return v.strName + ": " + what + "; listed " + (v.strListed.empty() ? "none" : v.strListed) +
           ", found " + (v.strFound.empty() ? "none" : v.strFound);
}

bool CheckLanePackageFile(const PackageManifest& manifest, const std::string& path) {
    if (manifest.GetState() == PackageManifest::State::kAbsent) {
        static std::mutex warnedLock;
        static std::set<std::string> warnedRoots;
        std::lock_guard<std::mutex> lock(warnedLock);
        if (warnedRoots.insert(g_strToolRoot).second) {
            LaneLog("warning: the local package has no %s: its files are loaded unchecked",
                    kPackageManifestName);
        }
        return true;
    }
    PackageFileVerdict verdict = manifest.Check(path);
    if (verdict.Loadable()) return true;
    LaneLog("package file refused: %s", DescribeVerdict(verdict, manifest).c_str());
    return false;
}

PackageManifest OpenLanePackageManifest() {
    return PackageManifest(g_strToolRoot, TheInstallation().strPackagePublicKey);
}

}  // namespace pelmo
