// Builds a local package under an installation root from plain files, in
// the layout the tool reads (docs/package-format.md):
//
//   <root>/bin/configuration/CommercialDB.cfg   scrambled
//   <root>/bin/configuration/<cuRef>.txt        scrambled IMEI lists
//   <root>/bin/data/<image>                     copied; X (SEC_RO) files scrambled
//   <root>/bin/data/<scatter>                   copied
//   <root>/bin/data/SHA256SUMS, SHA256SUMS.sig  every file above, signed
//
// Every function blocks on file I/O, may run on any thread and reports
// failures as false with a one-line English reason; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::pack {

struct PackageInputs {
    std::string strCommercialDb;         // plain CommercialDB text
    std::vector<std::string> imeiLists;  // plain "<cuRef>.txt" files
    std::vector<std::string> images;     // image files; a name starting with X or x is scrambled
    std::string strScatter;              // scatter file; optional
    std::string strPackageKey;           // PEM private key signing the manifest; empty: none
};

// Scrambles `content` into one stream as the tool reads it and writes it
// to `path` atomically.
bool WriteScrambledFile(const std::string& path, std::string_view content, std::string* error);

// Reads a whole file.
bool ReadWholeFile(const std::string& path, std::string* content, std::string* error);

// Writes a whole file atomically, creating its folder.
bool WriteWholeFile(const std::string& path, std::string_view content, std::string* error);

// Things in a CommercialDB text that make the tool read less than its
// author meant: no "*...Start of Field Definition" line, an empty line
// (the walk ends there), a last line without "\n" (never read). One text
// per finding, with its 1-based line number; empty when none.
std::vector<std::string> CheckCommercialDb(std::string_view text);

// Writes bin/data/SHA256SUMS over every file of the package under `root`
// (also those of earlier builds) and its signature SHA256SUMS.sig with the
// PEM private key at `keyPath`.
bool WritePackageManifest(const std::string& root, const std::string& keyPath, std::string* error);

// Builds or extends the package under `root`, then writes its manifest
// when `inputs.strPackageKey` names a key (without one the package has no
// manifest, and an old one is removed, as it no longer covers the files). Inputs are checked before
// anything is written: a missing file or a name the tool could not look up
// fails the whole build. `warnings` receives CheckCommercialDb's findings;
// they do not stop the build, so tests can make such packages on purpose.
bool BuildPackage(const std::string& root, const PackageInputs& inputs,
                  std::vector<std::string>* warnings, std::string* error);

// Paths of the package under `root` ("" or ending in "/").
std::string ConfigurationFolder(const std::string& root);
std::string DataFolder(const std::string& root);

}  // namespace pelmo::pack
