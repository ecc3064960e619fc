// Opening files that someone else may have put in the way (platform/files.h), on Linux:
// open(2) with O_NONBLOCK (a FIFO without a writer opens at once instead of waiting) and
// O_NOFOLLOW where links must not be followed, then fstat on the open descriptor, so that
// what is checked is what is read or written.  In a shared folder an existing name is
// checked through an O_PATH descriptor before the file itself is opened.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal.h"
#include "zwin/kernel.h"

namespace platform {
namespace {

void Refuse(int fd, int err) {
    if (fd >= 0) ::close(fd);
    errno = err;
    zwin::SetLastErrorFromErrno(err);
}

// Back to blocking reads: a regular file never waits, and stdio treats EAGAIN as an error.
bool ClearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int OpenRegularDescriptor(const char* path, int access, size_t maxBytes) {
    if (path == nullptr || *path == '\0') {
        Refuse(-1, ENOENT);
        return -1;
    }
    const int fd = ::open(path, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Refuse(-1, errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        Refuse(fd, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        Refuse(fd, S_ISDIR(st.st_mode) ? EISDIR : EACCES);
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        Refuse(fd, EFBIG);
        return -1;
    }
    if (!ClearNonBlocking(fd)) {
        Refuse(fd, errno);
        return -1;
    }
    return fd;
}

// A regular file of this user, checked on the open descriptor.
bool IsOwnRegular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Opens an existing name for reading or writing only once it is known to be a regular file
// of this user: the name is first taken without opening the file (O_PATH, a link as the link
// itself), checked, and then that same file is opened through the descriptor.  Another
// user's file is never opened.
int OpenCheckedOwn(const char* path, int access) {
    const int name = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (name < 0) return -1;
    struct stat st;
    if (::fstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        Refuse(name, EACCES);
        return -1;
    }
    const int flags = access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const std::string same = "/proc/self/fd/" + std::to_string(name);
    int fd = ::open(same.c_str(), flags);
    if (fd < 0 && errno == ENOENT) fd = ::open(path, flags | O_NOFOLLOW);  // no /proc: by name again
    ::close(name);
    if (fd < 0) return -1;
    struct stat now;
    if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        Refuse(fd, EACCES);
        return -1;
    }
    return fd;
}

// Opens an existing own file, or creates it for this user alone; never through a link.
int OpenOwnDescriptor(const char* path, int access) {
    if (path == nullptr || *path == '\0') {
        Refuse(-1, ENOENT);
        return -1;
    }
    int fd = ::open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno == EEXIST) fd = OpenCheckedOwn(path, access);
    if (fd < 0) {
        Refuse(-1, errno == ELOOP ? EACCES : errno);
        return -1;
    }
    if (!IsOwnRegular(fd)) {
        Refuse(fd, EACCES);
        return -1;
    }
    // A file left by an earlier version may be readable by others; it is this user's alone now.
    ::fchmod(fd, 0600);
    if (!ClearNonBlocking(fd)) {
        Refuse(fd, errno);
        return -1;
    }
    return fd;
}

}  // namespace

std::FILE* OpenRegularFile(const char* path, const char* mode, size_t maxBytes) {
    const bool update = mode != nullptr && std::strchr(mode, '+') != nullptr;
    const int fd = OpenRegularDescriptor(path, update ? O_RDWR : O_RDONLY, maxBytes);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, update ? "r+b" : "rb");
    if (f == nullptr) Refuse(fd, errno);
    return f;
}

std::FILE* CreateFileForWriting(const char* path) {
    if (path == nullptr || *path == '\0') {
        Refuse(-1, ENOENT);
        return nullptr;
    }
    // A FIFO without a reader answers ENXIO at once instead of blocking the open.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        Refuse(-1, errno == ENXIO ? EACCES : errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        Refuse(fd, EACCES);
        return nullptr;
    }
    // Emptied only once it is known to be a regular file.
    if ((S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) || !ClearNonBlocking(fd)) {
        Refuse(fd, errno);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) Refuse(fd, errno);
    return f;
}

bool ReadRegularFile(const char* path, std::string* contents, size_t maxBytes) {
    contents->clear();
    const int fd = OpenRegularDescriptor(path, O_RDONLY, maxBytes);
    if (fd < 0) return false;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            Refuse(fd, errno);
            return false;
        }
        if (n == 0) break;
        // The file may have grown since it was opened: the bound holds all the same.
        if (contents->size() + static_cast<size_t>(n) > maxBytes) {
            Refuse(fd, EFBIG);
            contents->clear();
            return false;
        }
        contents->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool OwnFileExists(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::FILE* OpenOwnFileForAppend(const char* path) {
    const int fd = OpenOwnDescriptor(path, O_WRONLY | O_APPEND);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    if (f == nullptr) Refuse(fd, errno);
    return f;
}

bool CopyOwnFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    const int source = OpenCheckedOwn(from, O_RDONLY);
    if (source < 0) {
        Refuse(-1, errno == ELOOP ? EACCES : errno);
        return false;
    }
    struct stat st;
    if (!IsOwnRegular(source) || ::fstat(source, &st) != 0 || !ClearNonBlocking(source)) {
        Refuse(source, EACCES);
        return false;
    }
    const int target = OpenOwnDescriptor(to, O_WRONLY);
    if (target < 0) {
        Refuse(source, errno);
        return false;
    }
    struct stat tst;
    // A file copied onto itself would be emptied before it is read.
    if (::fstat(target, &tst) != 0 || (tst.st_dev == st.st_dev && tst.st_ino == st.st_ino)) {
        ::close(target);
        Refuse(source, EINVAL);
        return false;
    }
    bool ok = ::ftruncate(target, 0) == 0;
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = zwin::WriteAll(target, buffer, static_cast<size_t>(n));
    }
    const int err = errno;
    ok = ::close(target) == 0 && ok;
    ::close(source);
    if (!ok) {
        errno = err;
        zwin::SetLastErrorFromErrno(err);
    }
    return ok;
}

}  // namespace platform
