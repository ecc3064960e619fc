/*
 * Moves whole files between disk and byte vectors, and reports a failure as false with a text that
 * names the path. Writing hands the bytes to the platform layer in one call. Reading opens the
 * file, checks type and size on the open descriptor, then appends 64 KiB pieces until end of file
 * or the limit.
 */
#include "formats/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace formats {

namespace {

// Reads errno, so it must run before any call that can change it, such as close.
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string* error) {
    if (!platform::WriteFileAtomically(path.c_str(), bytes.data(), bytes.size())) {
        *error = SystemError("cannot write", path);
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes, std::string* error, size_t limit) {
    // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG test then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = SystemError("cannot open", path);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = path + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (static_cast<unsigned long long>(info.st_size) > limit) {
        *error = path + " is too large";
        ::close(fd);
        return false;
    }
    bytes->clear();
    bytes->reserve(static_cast<size_t>(info.st_size));
    unsigned char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = SystemError("cannot read", path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // Counted again because the file can grow after fstat.
        if (bytes->size() + static_cast<size_t>(n) > limit) {
            *error = path + " is too large";
            ::close(fd);
            return false;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

}  // namespace formats
