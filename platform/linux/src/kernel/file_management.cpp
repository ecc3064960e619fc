// The Win32 file management calls: the temporary folder, copy, move, delete, attributes, directories.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "zwin/kernel.h"

namespace {

// ENOENT means a missing file when the folder exists and a missing path otherwise.
DWORD MissingFileError(const char* path) {
    // The folder is the text before the last slash: "/a/b.txt" is tested as "/a". A name without a
    // slash lies in the current directory, so only the file can be missing.
    std::string folder(path);
    const size_t cut = folder.find_last_of('/');
    if (cut == std::string::npos) return ERROR_FILE_NOT_FOUND;
    // For "/x" the cut is 0 and the slash itself is kept, as an empty folder name would fail the
    // stat.
    folder.resize(cut == 0 ? 1 : cut);
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Only ENOENT depends on the path. The caller passes errno by value because the stat in
// MissingFileError may overwrite it.
void SetPathError(int err, const char* path) {
    SetLastError(err == ENOENT ? MissingFileError(path) : zwin::Win32ErrorFromErrno(err));
}

// Copies a text and its NUL into a caller's buffer; the Win32 size convention: length
// without the NUL on success, the size needed with the NUL when the buffer is too small.
DWORD ReturnText(const std::string& text, DWORD size, LPSTR buffer) {
    // With "/tmp/" (5 characters) a size of 5 writes nothing and returns 6, while a size of 6
    // copies 6 bytes and returns 5. A null buffer just asks for the size.
    if (buffer == nullptr || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Owns one descriptor and closes it on every return path. A negative value from a failed open is
// accepted and never closed; copying is deleted so that no descriptor is closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Gives up ownership, so that the caller can close the descriptor itself and see the result.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Copies from the current offsets until read reports the end. On false, errno still holds the
// reason from the failed read or write, which the caller turns into the last error.
bool CopyContents(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!zwin::WriteAll(to, buffer, static_cast<size_t>(n))) return false;
    }
}

// Sets the last error itself, so callers only return their own failure value. Null and empty text
// give different codes.
bool ValidPath(LPCSTR path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

namespace zwin {

// Only chooses the name; PreparePrivateFolder creates and checks it. The runtime directory must be
// absolute, exist and belong to the effective user, otherwise user 1000 gets /tmp/zwin-temp-1000.
std::string PrivateTemporaryFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        struct stat st;
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return std::string(runtime) + "/zwin-temp";
    }
    return "/tmp/zwin-temp-" + std::to_string(::geteuid());
}

// Can be called again for the same folder: EEXIST is no failure here, since the checks on the
// opened descriptor decide whether what exists is acceptable. On false, errno tells why.
bool PreparePrivateFolder(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') {
        errno = EINVAL;
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // The folder as it is now, not through a link: a real folder of this user that nobody
    // else may enter.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link or something other than a folder at the name is reported as denied access.
        if (errno == ELOOP || errno == ENOTDIR) errno = EACCES;
        return false;
    }
    struct stat st;
    // Any permission bit for group or others fails the test: 0700 passes, but 0750 leaves 050
    // under the mask.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    ::close(fd);
    // Set after the close, which could change errno.
    if (!ok) errno = EACCES;
    return ok;
}

// One write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on with
// the remaining 6. A size of 0 succeeds without a write.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zwin

// $TMPDIR when it is set, as the user's choice.  Otherwise a folder of this user alone, as
// the Windows temporary folder is: a shared /tmp would let other users plant names there.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    const char* dir = std::getenv("TMPDIR");
    std::string path;
    // An empty TMPDIR counts as unset, which also keeps path non-empty for the back() below.
    if (dir != nullptr && *dir != '\0') {
        path = dir;
    } else {
        path = zwin::PrivateTemporaryFolder();
        // A folder that fails the checks ends the call with 0; no other folder is tried in its
        // place.
        if (!zwin::PreparePrivateFolder(path)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    if (path.back() != '/') path.push_back('/');
    return ReturnText(path, nBufferLength, lpBuffer);
}

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    if (!ValidPath(lpExistingFileName) || !ValidPath(lpNewFileName)) return FALSE;
    // Without waiting: a FIFO in the source's place would block the open for ever.
    FileDescriptor from(open(lpExistingFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (from.get() < 0) {
        SetPathError(errno, lpExistingFileName);
        return FALSE;
    }
    struct stat source;
    // Taken from the open descriptor, so the file examined is the one that is read.
    if (fstat(from.get(), &source) != 0) {
        zwin::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // A directory, FIFO or device can get through the open above and is turned away here.
    if (!S_ISREG(source.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Copying a file onto itself would truncate it before reading; Windows refuses that.
    struct stat target;
    // This stat follows links, so a link to the source is recognized as the source. When it fails,
    // the open below decides.
    if (stat(lpNewFileName, &target) == 0) {
        // Tested first: with bFailIfExists any target found here gives ERROR_FILE_EXISTS, even a
        // directory or the source itself.
        if (bFailIfExists) {
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        // Device and inode together identify a file, so hard links and different spellings of one
        // path match too.
        if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        if (S_ISDIR(target.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Only the permission bits are passed on, so 04755 becomes 0755. They apply when the open
    // creates the file, and the umask still reduces them.
    const int mode = static_cast<int>(source.st_mode & 0777);
    // O_EXCL makes the open fail if the name has appeared since the stat above.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (bFailIfExists ? O_EXCL : O_TRUNC);
    FileDescriptor to(open(lpNewFileName, flags | O_NONBLOCK | O_NOCTTY, mode));
    if (to.get() < 0) {
        // ENXIO is the answer of a FIFO that has no reader; it is reported as denied access.
        SetPathError(errno == ENXIO ? EACCES : errno, lpNewFileName);
        return FALSE;
    }
    struct stat written;
    // The name may lead to something else by now, or to a device or a FIFO with a reader, so the
    // opened target is checked before data goes into it.
    if (fstat(to.get(), &written) != 0 || !S_ISREG(written.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!CopyContents(from.get(), to.get())) {
        zwin::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // Some file systems report a failed write only at close, so its result counts. Releasing first
    // keeps the destructor from closing again.
    if (close(to.release()) != 0) {
        zwin::SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Tries a rename first. Only when the two names lie on different file systems, the flags allow it
// and the source is no directory does it copy with CopyFileA and then delete the source.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    if ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!ValidPath(lpExistingFileName) || !ValidPath(lpNewFileName)) return FALSE;
    const bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat source;
    // A link is examined as the link itself, because rename moves the link and not what it points
    // to.
    if (lstat(lpExistingFileName, &source) != 0) {
        SetPathError(errno, lpExistingFileName);
        return FALSE;
    }
    int rc;
    if (replace) {
        struct stat target;
        // Without this test, rename would let a directory take the place of an empty one. A
        // directory renamed to itself is let through.
        if (stat(lpNewFileName, &target) == 0 && S_ISDIR(target.st_mode) &&
            !(target.st_dev == source.st_dev && target.st_ino == source.st_ino)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        rc = rename(lpExistingFileName, lpNewFileName);
    } else {
        // The kernel tests for an existing target and renames in one step.
        rc = renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File system without RENAME_NOREPLACE: test, then rename.
            struct stat target;
            // With lstat a dangling link also counts as an existing target.
            if (lstat(lpNewFileName, &target) == 0) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return FALSE;
            }
            rc = rename(lpExistingFileName, lpNewFileName);
        }
    }
    if (rc == 0) return TRUE;
    const int err = errno;
    if (err == EEXIST || (err == ENOTEMPTY && !replace)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (err != EXDEV) {
        // The source was found above, so ENOENT is put down to the new name: moving "a" to
        // "missing/b" gives ERROR_PATH_NOT_FOUND.
        SetPathError(err, err == ENOENT ? lpNewFileName : lpExistingFileName);
        return FALSE;
    }
    // CopyFileA handles one regular file, so a directory cannot cross file systems even with
    // MOVEFILE_COPY_ALLOWED.
    if ((dwFlags & MOVEFILE_COPY_ALLOWED) == 0 || S_ISDIR(source.st_mode)) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return FALSE;
    }
    if (!CopyFileA(lpExistingFileName, lpNewFileName, replace ? FALSE : TRUE)) {
        // An existing target gets the same code here as on the rename path.
        if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // The flush comes before the unlink, while the source still exists.
    if ((dwFlags & MOVEFILE_WRITE_THROUGH) != 0) {
        const int fd = open(lpNewFileName, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    // As documented: a copy whose source cannot be deleted still counts as a move.
    unlink(lpExistingFileName);
    return TRUE;
}

// Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS.
BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
    return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (!ValidPath(lpFileName)) return FALSE;
    struct stat st;
    // A link to a directory is not a directory for lstat, so the link itself is deleted.
    if (lstat(lpFileName, &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(lpFileName) != 0) {
        SetPathError(errno, lpFileName);
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    if (!ValidPath(lpFileName)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        SetPathError(errno, lpFileName);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // Looks at the owner's write bit alone, whoever calls: 0444 is read-only, 0644 is not.
    if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    const char* name = std::strrchr(lpFileName, '/');
    name = name != nullptr ? name + 1 : lpFileName;
    // ".profile" is hidden, "." and ".." are not. A path ending in a slash leaves an empty name,
    // which fails the first test.
    if (name[0] == '.' && name[1] != '\0' && std::strcmp(name, "..") != 0) attributes |= FILE_ATTRIBUTE_HIDDEN;
    // FILE_ATTRIBUTE_NORMAL is returned only when no other attribute applies.
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (!ValidPath(lpPathName)) return FALSE;
    if (mkdir(lpPathName, 0777) != 0) {
        const int err = errno;
        // For a directory about to be created, ENOENT means a missing parent, so the code is
        // always the path one.
        SetLastError(err == EEXIST   ? static_cast<DWORD>(ERROR_ALREADY_EXISTS)
                     : err == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                                     : zwin::Win32ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    if (!ValidPath(lpPathName)) return FALSE;
    if (rmdir(lpPathName) != 0) {
        const int err = errno;
        SetLastError(err == ENOTDIR ? static_cast<DWORD>(ERROR_DIRECTORY) : zwin::Win32ErrorFromErrno(err));
        // Replaces the code set just above, to tell a missing directory from a missing parent.
        if (err == ENOENT) SetPathError(err, lpPathName);
        return FALSE;
    }
    return TRUE;
}

BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
    if (!ValidPath(lpPathName)) return FALSE;
    // The current directory belongs to the whole process, so relative paths change for every
    // thread.
    if (chdir(lpPathName) != 0) {
        const int err = errno;
        SetLastError(err == ENOTDIR  ? static_cast<DWORD>(ERROR_DIRECTORY)
                     : err == ENOENT ? MissingFileError(lpPathName)
                                     : zwin::Win32ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    // With a null buffer getcwd allocates one of the length needed, which is freed once the text
    // is copied.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        zwin::SetLastErrorFromErrno(errno);
        return 0;
    }
    const std::string path(cwd);
    std::free(cwd);
    return ReturnText(path, nBufferLength, lpBuffer);
}
