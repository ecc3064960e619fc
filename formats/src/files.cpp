/*
 * Writes and reads whole files with POSIX calls, reporting failure as false plus a message.
 * Writing fills a temporary file in the target's directory and renames it over the target as its
 * last step, so an error before that leaves the target as it was. Reading checks type and size on
 * the open descriptor, then collects chunks until end of file.
 */
#include "formats/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace formats {

namespace {

// Must run straight after the failing call, since a later one may change errno.
std::string SystemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string* error) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = SystemError("cannot create a file beside", path);
        return false;
    }
    // write may accept only part of the bytes, so the loop goes on from the count reached.
    size_t written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    if (!ok) *error = SystemError("cannot write", temporary);
    // mkostemp creates the file with mode 0600, hence the explicit change before the rename.
    if (ok && ::fchmod(fd, 0644) != 0) {
        *error = SystemError("cannot set the mode of", temporary);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        *error = SystemError("cannot write", temporary);
        ok = false;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = SystemError("cannot replace", path);
        ok = false;
    }
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes, std::string* error, size_t limit) {
    // O_NONBLOCK keeps the open of a FIFO with no writer from hanging before fstat can refuse it.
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
        // Checked again because the file may have grown since fstat.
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
