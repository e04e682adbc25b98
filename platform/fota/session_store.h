// Download sessions on disk: one folder per package (commercial reference
// and version) under the session folder, holding the package files and a
// manifest ".manifest.json" with every file's name, size and SHA-256. The
// manifest and each file are written to a temporary name and renamed, so a
// crash never leaves a half file under a final name. Hidden names belong to
// the store; package file names are plain names (file_name_rule.h), so the
// two never meet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fota/fota_wire.h"
#include "platform/fota/mapped_file.h"

namespace pelmo::fota {

struct SessionManifest {
    std::string strCuRef;
    std::string strVersion;
    std::vector<PackageFile> files;
    bool bComplete = false;
};

struct StoredSession {
    std::string strFolder;
    SessionManifest manifest;
};

// Folder of the session of (cuRef, version) under `root`: a hash of the two,
// so no server text becomes part of a path.
std::string SessionFolderFor(const std::string& root, const std::string& cuRef,
                             const std::string& version);

// kDone, or the FileSystemCode of the failed write (full, read-only, I/O
// error, other) when the folder or manifest cannot be written. The
// manifest is created 0600.
int32_t WriteManifest(const std::string& folder, const SessionManifest& manifest);
// kDone, kFileNotFound, or kProtocolError for a manifest that does not parse.
int32_t ReadManifest(const std::string& folder, SessionManifest* manifest);
// The manifest's text: kDone, or kProtocolError when it does not parse.
int32_t ParseManifest(const std::string& text, SessionManifest* manifest);

// Every session folder under `root` with a readable manifest, sorted by
// reference then version. A missing root gives none.
std::vector<StoredSession> ListSessions(const std::string& root);

// Removes a session folder and everything in it. kDone or kOtherFileSystem.
int32_t RemoveSession(const std::string& folder);

// Maps a stored file and checks it against its manifest entry before
// handing it out: kDone with the mapping, kFileNotFound, kBadCheckSum when
// its size or hash differ. The bytes checked are the bytes handed out.
// `known`, when set, may vouch for the mapped file as checked before; its
// hash is then not taken again.
int32_t MapVerifiedFile(const std::string& folder, const PackageFile& file,
                        std::shared_ptr<const MappedFile>* out,
                        const std::function<bool(const FileIdentity&)>& known = {});

}  // namespace pelmo::fota
