// Opening files that someone else may have put in the way.
//
// Readers: a file is opened without waiting, so that a FIFO or a device in its place is
// refused at once instead of blocking the caller, and only a regular file of bounded size
// is accepted.  The caller treats a refused file exactly as a missing one.
//
// Files in a folder that other users may share (the temporary folder): the name is never
// followed when it is a link, only a regular file that belongs to this user is opened, and
// a file that does not exist yet is created for this user alone (mode 0600 on Linux).
//
// Files the system writes whole (calibration files, outputs): WriteFileAtomically, the one
// way they are written.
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

// Creates a file or empties an existing one, for writing ("wb"); for streams that are not
// whole files (a device), since a failure part way leaves the file short.  Never waits: a FIFO or a
// socket in its place is refused (null), as is a folder; a device such as /dev/null is
// written as it is.
std::FILE* CreateFileForWriting(const char* path);

// Replaces path by a file holding exactly the size bytes of data, so that no failure loses
// the previous file: the bytes go into a new file of a unique name in the same folder
// (created exclusively, never through a link), which is flushed to the disk and then renamed
// over path (Windows: MoveFileExA with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
// and the folder is flushed too.  A link at path is replaced, never followed; path is never
// removed first.  The new file keeps the mode of the file it replaces, or gets the mode new
// files get in the folder (0666 less the umask).  On any failure path stays as it was, the
// temporary file is removed, and the result is false (errno and the last error set).
// Refused (EACCES, EISDIR): a folder, a FIFO or a socket at path, or a file this user may
// not write.  A character device (/dev/null) is written directly.  Two writers of one name
// each replace it whole; the last rename wins.
// keepTail: the old file's bytes beyond size stay behind the new bytes (a file written over
// in place, as the temperature file's save does); read without following a link.
bool WriteFileAtomically(const char* path, const void* data, size_t size, bool keepTail = false);

// True when WriteFileAtomically may write path: a missing name, a link, a device, or a
// regular file this user may write.  False for a folder, a FIFO, a socket, or a file this
// user may not write (read-only, or someone else's without write access).
bool CanWriteFile(const char* path);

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
