// Opening files that someone else may have put in the way (platform/files.h), on Linux:
// open(2) with O_NONBLOCK (a FIFO without a writer opens at once instead of waiting) and
// O_NOFOLLOW where links must not be followed, then fstat on the open descriptor, so that
// what is checked is what is read or written.  In a shared folder an existing name is
// checked through an O_PATH descriptor before the file itself is opened.
//
// WriteFileAtomically works relative to one descriptor of the target's folder, so that the
// checks, the temporary file, the rename and the folder's flush all meet the same folder.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "platform/file_seam.h"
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

// The folder and the last component of path ("" when path names no file).
void SplitPath(const char* path, std::string* folder, std::string* name) {
    const std::string p(path);
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = p;
    } else {
        *folder = slash == 0 ? "/" : p.substr(0, slash);
        *name = p.substr(slash + 1);
    }
    if (*name == "." || *name == "..") name->clear();
}

// What is at a name, without following a link.
enum class Target { Missing, Replaceable, Device, Refused, Unknown };

Target Classify(int folder, const std::string& name, struct stat* st) {
    if (::fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Target::Missing : Target::Unknown;
    }
    if (S_ISLNK(st->st_mode)) return Target::Replaceable;
    if (S_ISCHR(st->st_mode)) return Target::Device;
    if (S_ISDIR(st->st_mode)) {
        errno = EISDIR;
        return Target::Refused;
    }
    // A FIFO or a socket is no file to replace, and a file this user may not write stays.
    if (!S_ISREG(st->st_mode) || ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        errno = EACCES;
        return Target::Refused;
    }
    return Target::Replaceable;
}

// The mode a new file gets in a folder: 0666 less the process's umask, read without
// changing it (umask(2) would, for every thread at once).
mode_t NewFileMode() {
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(status);
    }
    return 0666 & ~mask;
}

// A name for the temporary file beside name: name + ".tmp-" and eight random letters,
// shortened to fit the longest file name.
std::string TemporaryName(const std::string& name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[8];
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter{0};
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 32) ^
                                 static_cast<unsigned long long>(now.tv_nsec) ^ (counter.fetch_add(1) * 2654435761u);
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string suffix = ".tmp-";
    for (unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
    constexpr size_t kLongestName = 255;
    return name.substr(0, kLongestName - suffix.size()) + suffix;
}

bool WriteAllThrough(const seam::FileCalls& calls, int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = calls.write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The old file's bytes from offset on, when it is a regular file (a link is not followed).
std::string OldTail(int folder, const std::string& name, size_t offset) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string();
    std::string old;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) <= kMaxReadFileSize) {
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || old.size() + static_cast<size_t>(n) > kMaxReadFileSize) break;
            old.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return old.size() > offset ? old.substr(offset) : std::string();
}

// A device at the name (only an administrator makes one): written as it is.
bool WriteDevice(int folder, const std::string& name, const char* data, size_t size) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ClearNonBlocking(fd);
    if (!ok) errno = EACCES;
    ok = ok && zwin::WriteAll(fd, data, size);
    const int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) errno = err;
    return ok;
}

bool WriteReplacing(int folder, const std::string& name, const char* data, size_t size, bool keepTail) {
    struct stat st;
    const Target target = Classify(folder, name, &st);
    if (target == Target::Refused || target == Target::Unknown) return false;
    if (target == Target::Device) return WriteDevice(folder, name, data, size);
    const bool replacesFile = target == Target::Replaceable && S_ISREG(st.st_mode);
    std::string tail;
    if (keepTail && replacesFile) tail = OldTail(folder, name, size);

    const seam::FileCalls& calls = seam::CurrentFileCalls();
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = TemporaryName(name);
        fd = calls.openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // Nobody else may write the file while it is being filled; its final mode comes last.
    const mode_t mode = replacesFile ? (st.st_mode & 0777) : NewFileMode();
    bool ok = WriteAllThrough(calls, fd, data, size) && WriteAllThrough(calls, fd, tail.data(), tail.size());
    if (ok && replacesFile && st.st_gid != ::getegid()) {
        // The group of the file it replaces, where this user may give it (a shared folder).
        const bool regrouped = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
        (void)regrouped;
    }
    ok = ok && ::fchmod(fd, mode) == 0 && calls.fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) {
        seam::CrashPoint("atomic-write:before-rename");
        ok = calls.renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = err;
        return false;
    }
    seam::CrashPoint("atomic-write:renamed");
    // Without the folder's flush the rename itself may not survive a power loss.
    return calls.fsync(folder) == 0;
}

}  // namespace

bool WriteFileAtomically(const char* path, const void* data, size_t size, bool keepTail) {
    std::string folder, name;
    if (path == nullptr || *path == '\0' || (data == nullptr && size > 0)) {
        Refuse(-1, path == nullptr || *path == '\0' ? ENOENT : EINVAL);
        return false;
    }
    SplitPath(path, &folder, &name);
    if (name.empty()) {
        Refuse(-1, EISDIR);
        return false;
    }
    const int dir = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) {
        Refuse(-1, errno);
        return false;
    }
    const bool ok = WriteReplacing(dir, name, static_cast<const char*>(data), size, keepTail);
    const int err = errno;
    ::close(dir);
    if (!ok) Refuse(-1, err);
    return ok;
}

bool CanWriteFile(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::string folder, name;
    SplitPath(path, &folder, &name);
    if (name.empty()) return false;
    const int dir = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return true;  // the write itself tells why it fails
    struct stat st;
    const Target target = Classify(dir, name, &st);
    ::close(dir);
    return target != Target::Refused;
}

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
