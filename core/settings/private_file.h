// Files that hold IMEIs or user names (logs, NCK records, FOTA sessions, the
// history, the outbox) belong to the user who runs the tool alone: created
// with mode 0600 whatever the umask. In a folder that technicians share
// (setgid, as the bench package makes them for the pelmo group) they belong
// to the folder's group instead: mode 0660, never readable by others. A
// file found with another mode is set to its folder's when it is opened
// again by its owner.
//
// All functions block on file I/O, may be called from any thread and never
// throw. On failure they return -1, null or false with errno set.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <sys/types.h>

namespace pelmo {

// open(2) of `path` with `flags` (O_CREAT and O_CLOEXEC are added): the file
// descriptor, or -1.
int OpenPrivateFile(const std::string& path, int flags);

// fopen(3) of `path` with a mode of "a", "ab", "w", "wb", "r+" or "r+b"
// (close-on-exec): the stream, or null. Other modes fail with EINVAL.
FILE* OpenPrivateStream(const std::string& path, const char* mode);

// Makes sure the file exists with its folder's mode (0600, or 0660 in a
// shared folder), for files that another library opens by name (the log
// sinks, the history database). True when it does.
bool MakePrivateFile(const std::string& path);

// Makes each missing folder of `folder` (its parents first) with mode 0700
// whatever the umask, or 02770 inside a shared folder; a folder that exists
// keeps its mode and owner (an installation's shared folders). True when
// `folder` exists as a folder; otherwise false with errno set and, when
// `failed` is not null, the folder that could not be made in *failed.
bool MakePrivateFolders(const std::string& folder, std::string* failed = nullptr);

// Writes all `size` bytes to `fd`, going on after short writes and EINTR.
// False (errno set) at the first failing write.
bool WriteAllToFd(int fd, const void* data, size_t size);

// Writes `data` to `path` through a temporary file of the folder's mode
// and a rename, so a reader sees the old or the new content, never a part.
// False (errno set, the old file untouched) when it could not.
bool WritePrivateFileAtomic(const std::string& path, const std::string& data);

// Creates a new file beside `path` (its name plus a unique suffix) with the
// folder's mode, opened for writing: the descriptor, with the name in *temp,
// or -1. For a copy that is renamed over `path` once it is whole.
int CreatePrivateTemporary(const std::string& path, std::string* temp);
// The same for a file every user of the tool reads: the mode is 0666 less
// the umask, and the group the folder's, as open(2) gives them.
int CreateReadableTemporary(const std::string& path, std::string* temp);

// The group of a shared bench: the pelmo group, or -1 when there is none.
gid_t BenchGroup();

// What is wrong with the access a secret file (a private key) grants, given
// its mode and group: others may have none, and its group may only read it,
// and only when the group is `benchGroup` (a bench's technicians all run the
// tool). Empty when nothing is wrong.
std::string SecretAccessProblem(mode_t mode, gid_t group, gid_t benchGroup);
// What to do about such a problem.
extern const char* const kSecretAccessFix;

}  // namespace pelmo
