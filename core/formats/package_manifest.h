// The signed manifest of the local package: bin/data/SHA256SUMS lists the
// SHA-256 of every package file in the format of sha256sum(1), names taken
// from bin/data/ ("UB71A001.mbn", "../configuration/CommercialDB.cfg"), and
// bin/data/SHA256SUMS.sig is its detached signature under the
// installation's package key (PackagePublicKey). With a manifest every file
// is checked before it is loaded; a package without one loads unchecked,
// and only on an installation that names no package key.
//
// Blocking file I/O on the calling thread; nothing here is shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

constexpr const char* kPackageManifestName = "SHA256SUMS";
constexpr const char* kPackageSignatureName = "SHA256SUMS.sig";

struct ManifestEntry {
    std::string strSha256;  // 64 lower-case hex digits
    std::string strName;    // relative to bin/data/
};

// Parses sha256sum text: one "<64 hex> <' ' or '*'><name>" per line, "\n"
// line ends, no name twice, names that stay inside the package's two
// folders. False with *error naming the line.
bool ParseSha256Sums(std::string_view text, std::vector<ManifestEntry>* entries,
                     std::string* error);
// The text of `entries` in that format (text mode marker, sorted by name).
std::string FormatSha256Sums(std::vector<ManifestEntry> entries);

// Every package file under `root` ("" or ending in "/"): the regular files
// and symbolic links of bin/configuration/ and bin/data/ except the manifest
// and its signature, by manifest name, sorted.
std::vector<std::string> PackageFileNames(const std::string& root);

// The manifest name of `path` when it lies in one of the package folders
// of `root`, else empty.
std::string ManifestNameOfPath(const std::string& root, const std::string& path);

// What the check found for one file.
struct PackageFileVerdict {
    enum class Kind { kOk, kUnchecked, kChanged, kMissing, kUnlisted, kUntrusted, kOutside };
    Kind kind = Kind::kOk;
    std::string strName;    // manifest name
    std::string strListed;  // digest in the manifest, empty when not listed
    std::string strFound;   // digest of the file, empty when it cannot be read
    bool Loadable() const { return kind == Kind::kOk || kind == Kind::kUnchecked; }
};

// The manifest of one package, read and its signature checked once.
class PackageManifest {
  public:
    enum class State {
        kAbsent,     // no SHA256SUMS, no signature, no key named: files load unchecked
        kTrusted,    // the signature verifies with the package key
        kUntrusted,  // signature missing or bad, manifest unreadable or missing
                     // although a key is named, or a manifest without a key
    };

    PackageManifest(const std::string& root, const std::string& publicKeyPath);

    State GetState() const { return m_state; }
    // Why the manifest is not trusted (empty otherwise).
    const std::string& Cause() const { return m_cause; }

    // Checks the file at `path` before it is loaded: kOutside for a
    // symbolic link that leads out of the package's folders; else
    // kUnchecked without a manifest; with one, kOk only when the file is
    // listed and its digest is the listed one.
    PackageFileVerdict Check(const std::string& path) const;
    // The same for the `size` bytes at `data`, read from `path` once: what
    // the caller decodes is then what was checked.
    PackageFileVerdict CheckBytes(const std::string& path, const uint8_t* data, size_t size) const;
    // Every listed file and every unlisted file of the package, by name.
    std::vector<PackageFileVerdict> CheckAll() const;

  private:
    PackageFileVerdict CheckName(const std::string& name) const;
    // The verdict on a file of the package (manifest name, path) whose
    // digest is `found` (empty: unreadable).
    PackageFileVerdict Judge(const std::string& name, const std::string& path,
                             std::string found) const;
    std::string PathOfName(const std::string& name) const;

    std::string m_root;
    State m_state = State::kAbsent;
    std::string m_cause;
    std::vector<ManifestEntry> m_entries;
};

// One line for the log or a report: "<name>: <what>; listed <hex|none>,
// found <hex|none>".
std::string DescribeVerdict(const PackageFileVerdict& verdict, const PackageManifest& manifest);

// The lane's check of one file of the local package under g_strToolRoot
// before it is loaded, with the installation's package key. True when it
// may be loaded; otherwise the refusal is logged with the file and both
// digests. A package without a manifest logs one warning per root and run.
// A file that passes against a trusted manifest is logged with its digest,
// which CheckedDigestOf then gives for it.
bool CheckLanePackageFile(const PackageManifest& manifest, const std::string& path);
// The same for a file the lane reads whole and decodes itself: the file is
// read once into *bytes (at most `maxBytes`) and those bytes are checked.
// False when it cannot be read or is refused (*bytes empty then).
bool ReadLanePackageFile(const PackageManifest& manifest, const std::string& path, size_t maxBytes,
                         std::vector<uint8_t>* bytes);
// A scrambled package file (CommercialDB.cfg, an IMEI list, the perso
// image) read once with ReadLanePackageFile and decoded from those bytes:
// the content with *length, or null when unreadable, refused or corrupt.
std::unique_ptr<uint8_t[]> ReadCheckedScrambledFile(const PackageManifest& manifest,
                                                    const std::string& path, size_t* length);
// The listed digest of the package file at `path` as the last lane check
// that passed against a trusted manifest found it; empty when the file was
// not checked so (no manifest, or never checked). Any thread.
std::string CheckedDigestOf(const std::string& path);
// True when the package has no manifest and the installation names no
// package key, so that its files are flashed unchecked.
bool LanePackageUnchecked();
// What the technician is told about such a package.
constexpr const char* kUncheckedPackageText =
    "The local package has no SHA256SUMS: its files are flashed unchecked. Sign the package "
    "and name its key as PackagePublicKey in pelmo-install.ini to have every file checked.";
// The manifest of the package under g_strToolRoot.
PackageManifest OpenLanePackageManifest();

}  // namespace pelmo
