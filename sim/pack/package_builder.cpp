#include "sim/pack/package_builder.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

#include "core/formats/package_manifest.h"
#include "core/formats/scrambled_file.h"
#include "core/formats/signature_check.h"
#include "sim/server/installer_signer.h"

namespace pelmo::pack {

namespace fs = std::filesystem;

namespace {

// An empty root stays empty, so the package paths become relative: "" gives "bin/data/", while
// "pkg" and "pkg/" both give "pkg/bin/data/".
std::string WithSlash(const std::string& root) {
    if (root.empty() || root.back() == '/') return root;
    return root + "/";
}

std::string BaseName(const std::string& path) {
    return fs::path(path).filename().string();
}

bool IsPersoName(const std::string& name) {
    return !name.empty() && (name[0] == 'X' || name[0] == 'x');
}

// A name the tool joins to a folder must stay a plain file name there.
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // The cast keeps bytes from 0x80 up from counting as negative where char is signed, so
        // UTF-8 names pass and just real control characters are refused.
        if (c == '/' || c == ';' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

}  // namespace

std::string ConfigurationFolder(const std::string& root) {
    return WithSlash(root) + "bin/configuration/";
}

std::string DataFolder(const std::string& root) {
    return WithSlash(root) + "bin/data/";
}

// The caller's string is assigned after a complete read, so a failure leaves its old value in
// place.
bool ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    *content = std::move(text);
    return true;
}

bool WriteWholeFile(const std::string& path, std::string_view content, std::string* error) {
    std::error_code ec;
    fs::path target(path);
    // A bare file name has no parent folder, and asking to create an empty path would fail.
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        // The error code is tested, not the return value, which is also false when the folder
        // already exists.
        if (ec) {
            *error = "cannot create folder " + target.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    // The temp file sits in the target's own folder so that the rename stays within one file
    // system. The process id keeps two processes writing the same target from sharing a temp file.
    std::string temp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes the buffer, so a full disk may show up only here. A failed open or write
        // also leaves the stream in a failed state, which lets the one test below cover all three.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            *error = "cannot write " + path;
            return false;
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::remove(temp.c_str());
        *error = "cannot write " + path + ": " + ec.message();
        return false;
    }
    return true;
}

bool WriteScrambledFile(const std::string& path, std::string_view content, std::string* error) {
    // The buffer is sized from the bound before the real length is known; the call below reports
    // how many bytes it used, and just those are written.
    uint64_t bound = ScrambleRecordBound(content.size());
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[bound]);
    if (!out) {
        *error = "out of memory scrambling " + path;
        return false;
    }
    uint64_t length = 0;
    if (ScrambleRecord(reinterpret_cast<const uint8_t*>(content.data()), content.size(), out.get(),
                       &length) != 1) {
        *error = "cannot compress " + path;
        return false;
    }
    return WriteWholeFile(path, std::string_view(reinterpret_cast<char*>(out.get()), length),
                          error);
}

std::vector<std::string> CheckCommercialDb(std::string_view text) {
    std::vector<std::string> findings;
    bool definitionSeen = false;
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        ++line;
        size_t end = text.find('\n', pos);
        // This comes before the definition test, so a definition line without its line end does
        // not count as seen.
        if (end == std::string_view::npos) {
            findings.push_back("line " + std::to_string(line) +
                               " has no line end: the tool never reads it");
            break;
        }
        std::string_view current = text.substr(pos, end - pos);
        // A blank line ending in "\r\n" still holds the "\r" and is not empty here.
        if (current.empty()) {
            findings.push_back("line " + std::to_string(line) +
                               " is empty: the tool stops reading there");
            break;
        }
        if (current[0] == '*' &&
            current.find("Start of Field Definition") != std::string_view::npos)
            definitionSeen = true;
        pos = end + 1;
    }
    if (!definitionSeen) {
        findings.insert(findings.begin(),
                        "no \"*...Start of Field Definition\" line before the records");
    }
    return findings;
}

bool BuildPackage(const std::string& root, const PackageInputs& inputs,
                  std::vector<std::string>* warnings, std::string* error) {
    std::string db;
    if (inputs.strCommercialDb.empty()) {
        *error = "no CommercialDB text given";
        return false;
    }
    if (!ReadWholeFile(inputs.strCommercialDb, &db, error)) return false;

    // Everything is read first, so a bad input leaves the package untouched.
    struct Output {
        std::string path;
        std::string content;
        bool scrambled;
    };
    std::vector<Output> outputs;
    // The text is copied, not moved, because the check for warnings below still needs it.
    outputs.push_back({ConfigurationFolder(root) + "CommercialDB.cfg", db, true});

    for (const std::string& list : inputs.imeiLists) {
        std::string name = BaseName(list);
        // A file named just ".txt" has no extension by the rules of std::filesystem and is
        // refused, as is a path ending in "/", whose file name is empty.
        if (!IsPlainFileName(name) || fs::path(name).extension() != ".txt") {
            *error = "IMEI list " + list + " is not named <commercial reference>.txt";
            return false;
        }
        std::string content;
        if (!ReadWholeFile(list, &content, error)) return false;
        outputs.push_back({ConfigurationFolder(root) + name, std::move(content), true});
    }
    std::vector<std::string> dataFiles = inputs.images;
    if (!inputs.strScatter.empty()) dataFiles.push_back(inputs.strScatter);
    for (size_t i = 0; i < dataFiles.size(); ++i) {
        std::string name = BaseName(dataFiles[i]);
        if (!IsPlainFileName(name)) {
            *error = "file name of " + dataFiles[i] + " cannot stand in a file list line";
            return false;
        }
        std::string content;
        if (!ReadWholeFile(dataFiles[i], &content, error)) return false;
        // The scatter file was appended after the images, so its index equals the image count:
        // with two images it is number 2 and stays plain even if its name starts with X.
        bool isImage = i < inputs.images.size();
        outputs.push_back(
            {DataFolder(root) + name, std::move(content), isImage && IsPersoName(name)});
    }

    if (warnings != nullptr) *warnings = CheckCommercialDb(db);
    // A manifest that no longer covers every file would stop every lane.
    std::error_code ec;
    // Removal comes before the first write, so a build that fails halfway leaves no manifest over
    // a mix of old and new files. The error code is ignored because the files need not exist.
    fs::remove(DataFolder(root) + kPackageManifestName, ec);
    fs::remove(DataFolder(root) + kPackageSignatureName, ec);
    for (const Output& o : outputs) {
        bool ok = o.scrambled ? WriteScrambledFile(o.path, o.content, error)
                              : WriteWholeFile(o.path, o.content, error);
        if (!ok) return false;
    }
    if (inputs.strPackageKey.empty()) return true;
    return WritePackageManifest(root, inputs.strPackageKey, error);
}

bool WritePackageManifest(const std::string& root, const std::string& keyPath, std::string* error) {
    std::vector<ManifestEntry> entries;
    for (const std::string& name : PackageFileNames(root)) {
        std::string digest;
        std::string cause;
        if (!Sha256OfFile(DataFolder(root) + name, &digest, nullptr, &cause)) {
            *error = "cannot read " + DataFolder(root) + name + ": " + cause;
            return false;
        }
        entries.push_back({digest, name});
    }
    const std::string text = FormatSha256Sums(std::move(entries));
    const std::string manifest = DataFolder(root) + kPackageManifestName;
    const std::string signature = DataFolder(root) + kPackageSignatureName;
    // The signature first: a manifest never stands beside an older one's.
    std::error_code ec;
    fs::remove(manifest, ec);
    // The text is signed from memory and the same string is written afterwards, so signature and
    // manifest match byte for byte. If signing fails, the folder is left without a manifest.
    if (!sim::SignContent(keyPath, text, signature, error)) return false;
    return WriteWholeFile(manifest, text, error);
}

}  // namespace pelmo::pack
