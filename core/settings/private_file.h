// Files that hold IMEIs or user names (logs, NCK records, FOTA sessions, the
// history) belong to the user who runs the tool alone: they are created with
// mode 0600 whatever the umask, and one found looser is tightened when it is
// opened again.
//
// All functions block on file I/O, may be called from any thread and never
// throw. On failure they return -1, null or false with errno set.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace pelmo {

// open(2) of `path` with `flags` (O_CREAT and O_CLOEXEC are added): the file
// descriptor, or -1.
int OpenPrivateFile(const std::string& path, int flags);

// fopen(3) of `path` with a mode of "a", "ab", "w", "wb", "r+" or "r+b"
// (close-on-exec): the stream, or null. Other modes fail with EINVAL.
FILE* OpenPrivateStream(const std::string& path, const char* mode);

// Makes sure the file exists with mode 0600, for files that another library
// opens by name (the log sinks). True when it does.
bool MakePrivateFile(const std::string& path);

// Makes each missing folder of `folder` (its parents first) with mode 0700,
// whatever the umask lets through more; a folder that exists keeps its mode
// and owner (an installation's shared folders). True when `folder` exists
// as a folder; otherwise false with errno set and, when `failed` is not
// null, the folder that could not be made in *failed.
bool MakePrivateFolders(const std::string& folder, std::string* failed = nullptr);

// Writes all `size` bytes to `fd`, going on after short writes and EINTR.
// False (errno set) at the first failing write.
bool WriteAllToFd(int fd, const void* data, size_t size);

// Writes `data` to `path` through a 0600 temporary file in the same folder
// and a rename, so a reader sees the old or the new content, never a part.
// False (errno set, the old file untouched) when it could not.
bool WritePrivateFileAtomic(const std::string& path, const std::string& data);

}  // namespace pelmo
