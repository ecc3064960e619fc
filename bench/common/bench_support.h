// What the COM and end-to-end benchmarks share: the timing of repeated runs, the socket
// baseline, the image array filled as the library fills it, and the registration of a
// local server in the benchmark's own registry.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "IFZantrel.h"

extern char** environ;

namespace bench {

// {9D1B6E0C-3A77-4E0B-8F52-6C1D2B7A9E41}: the COM benchmark's server object, whose methods
// only copy what the real server copies.
inline const CLSID kCopyingServer = {0x9D1B6E0C, 0x3A77, 0x4E0B, {0x8F, 0x52, 0x6C, 0x1D, 0x2B, 0x7A, 0x9E, 0x41}};

constexpr size_t kImagePixels = 1024 * 1024;
constexpr size_t kImageBytes = kImagePixels * sizeof(LONG);

// The fastest and the median of single runs, in milliseconds.  On a shared machine any run
// may have waited for its core: the fastest is the cost, the median what a typical run costs.
struct Timing {
    double best = 0;
    double median = 0;
};

inline Timing Summary(std::vector<double> runs) {
    if (runs.empty()) return Timing{};
    std::sort(runs.begin(), runs.end());
    return Timing{runs.front(), runs[runs.size() / 2]};
}

template <typename F>
Timing Measure(int runs, F&& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return Summary(std::move(times));
}

// The image array filled as the library fills it: one checked store per element.
__attribute__((noinline)) inline void FillImageArray(SAFEARRAY* array, const LONG* pixels) {
    for (LONG i = 0; i < static_cast<LONG>(kImagePixels); ++i) {
        LONG at = i;
        if (FAILED(SafeArrayPutElement(array, &at, const_cast<LONG*>(&pixels[i])))) std::abort();
    }
}

// The baseline of the calls: `request` bytes written over a Unix socket pair to another
// process, which answers one byte.  The sockets get the buffer sizes that the COM layer
// gives its connections.  The other process is this program started again (not a fork,
// whose copy-on-write would make this one's memory fault afresh once it writes to it
// again); its main() hands it to SocketPeerMain first.
class SocketPeer {
public:
    explicit SocketPeer(size_t request) : request_(request) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        const int bytes = 4 << 20;
        for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        fd_ = fds[0];
        ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
        std::string fdText = std::to_string(fds[1]);
        std::string sizeText = std::to_string(request);
        char self[] = "/proc/self/exe";
        char flag[] = "--socket-peer";
        char* argv[] = {self, flag, fdText.data(), sizeText.data(), nullptr};
        if (::posix_spawn(&child_, self, nullptr, nullptr, argv, environ) != 0) std::abort();
        ::close(fds[1]);
    }
    ~SocketPeer() {
        ::close(fd_);
        ::waitpid(child_, nullptr, 0);
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    void RoundTrip(const void* data) {
        char answer = 0;
        if (!Transfer(fd_, data, request_, true) || !Transfer(fd_, &answer, 1, false)) std::abort();
    }

    // The other end, in the program started by a SocketPeer: the exit code when the
    // arguments are the peer's ("--socket-peer <descriptor> <bytes>"), -1 otherwise.
    static int SocketPeerMain(int argc, char** argv) {
        if (argc != 4 || std::string(argv[1]) != "--socket-peer") return -1;
        const int fd = std::atoi(argv[2]);
        const size_t request = std::strtoul(argv[3], nullptr, 10);
        std::vector<char> buffer(request);
        const char answer = 1;
        while (Transfer(fd, buffer.data(), request, false) && Transfer(fd, &answer, 1, true)) {
        }
        return 0;
    }

private:
    // All of size bytes written (out) or read; false when the other end has gone.
    static bool Transfer(int fd, const void* data, size_t size, bool out) {
        char* p = static_cast<char*>(const_cast<void*>(data));
        while (size > 0) {
            const ssize_t n = out ? ::write(fd, p, size) : ::read(fd, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    size_t request_;
    int fd_ = -1;
    pid_t child_ = -1;
};

// HKCR\CLSID\{clsid}\LocalServer32 = "program", in the registry the process uses.
inline bool RegisterLocalServer(REFCLSID clsid, const std::string& program) {
    OLECHAR text[40];
    if (StringFromGUID2(clsid, text, 40) == 0) return false;
    std::string name = "CLSID\\";
    for (int i = 0; text[i] != 0; ++i) name += static_cast<char>(text[i]);
    name += "\\LocalServer32";
    HKEY key;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::string value = "\"" + program + "\"";
    const bool ok = RegSetValueA(key, nullptr, REG_SZ, value.c_str(), 0) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace bench
