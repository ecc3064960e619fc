// Opening files that someone else may have put in the way.
//
// Readers: a file is opened without waiting, so that a FIFO or a device in its place is
// refused at once instead of blocking the caller, and only a regular file of bounded size
// is accepted.  The caller treats a refused file exactly as a missing one.
//
// Files in a folder that other users may share (the temporary folder): the name is never
// followed when it is a link, only a regular file that belongs to this user is opened, and
// a file that does not exist yet is created for this user alone (mode 0600 on Linux).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// What the readers of the system accept at most: far more than any file they read holds.
inline constexpr size_t kMaxReadFileSize = size_t{16} << 20;

// Opens an existing regular file of at most maxBytes bytes for reading ("rb") or for
// update without creating or truncating it ("r+b").  Null when it is missing, cannot be
// opened, is anything but a regular file, or is larger; reads from the stream never wait.
std::FILE* OpenRegularFile(const char* path, const char* mode, size_t maxBytes = kMaxReadFileSize);

// Creates a file or empties an existing one, for writing ("wb").  Never waits: a FIFO or a
// socket in its place is refused (null), as is a folder; a device such as /dev/null is
// written as it is.
std::FILE* CreateFileForWriting(const char* path);

// The whole of a file opened as by OpenRegularFile; false when it is refused or unreadable.
bool ReadRegularFile(const char* path, std::string* contents, size_t maxBytes = kMaxReadFileSize);

// True when the name is a regular file of this user (a link is not followed).
bool OwnFileExists(const char* path);

// Opens this user's own file for appending, creating it when it is missing.  Null when
// the name is a link, not a regular file, or belongs to someone else.
std::FILE* OpenOwnFileForAppend(const char* path);

// Copies this user's own regular file over another one of this user, or to a new file
// created for this user alone.  False, with the target untouched, when the source or an
// existing target is a link, not a regular file or someone else's.
bool CopyOwnFile(const char* from, const char* to);

}  // namespace platform
