// Out-of-process COM for Linux: design, settings and transport.
//
// Transport.  A server process listens on a Unix stream socket "s<pid>" in the per-user
// endpoint folder (mode 0700, see rpc.h for the settings).  For each class it serves
// while not suspended, it publishes the class entry "{CLSID}" there, a file holding its
// pid.  Activation (client.cpp) reads HKCR\CLSID\{clsid}\LocalServer32, connects to the
// server named by the class entry, or starts the registered program with "-Embedding"
// (posix_spawn with an argument vector, never a shell) and waits, up to the activation
// time-out, for the entry to appear.  Activations of one class are serialised by an
// flock on "{CLSID}.lock", so that two clients never start two servers.  Both ends check
// the peer's credentials (SO_PEERCRED) on every connection: only the same user may talk.
//
// Messages.  A 16-byte header (magic "ZCOM", kind, body length, the number of the body's
// pieces that lie in shared memory; little endian) and a body of explicitly sized
// little-endian values (wire.h).  Pieces of 64 KiB and more (array data) travel through
// the connection's region, a memfd that the client makes, seals against shrinking and
// growing and sends with the first request that uses it (SCM_RIGHTS); the socket then
// carries, after the header, where each piece lies in the body and in the region, and the
// rest of the body.  The receiver checks every piece against the body's length and the
// region's sealed size and copies it into its own buffer before decoding, so that nothing
// it decodes can change under it; a region that is not such a memfd ends the connection.
// Lengths are checked against wire::kMaxMessage before anything is allocated, and counts inside a body against the
// bytes that remain before any array is made.  A message that does not decode closes its
// connection and nothing else.  Requests: Activate(clsid, iid), QueryInterface(oid, iid),
// Release(oid, count), Call(oid, iid, slot, inputs); each has one Reply (an HRESULT, then
// an object reference or the call's outputs).  Call frames are encoded from the method's
// description in the registered type library (the type-library marshaler): LONG, double,
// BSTR, SAFEARRAY of LONG, double or records, by value or by reference, [in], [out] and
// [in, out].  Values are serialised one by one; records are sequences of 32-bit words.
//
// Object identity.  A server exports an object once, keyed by its IUnknown: an object id
// (oid, 64-bit, never reused) with one stub reference on the object.  On the first export
// the stub calls IExternalConnection::AddConnection(EXTCONN_STRONG, 0) when the object
// has it.  Each object reference sent to a client counts one remote reference for that
// client process; the client's proxy manager (one per object and server, whatever the
// interface) gives them all back in one Release when its last local reference goes.  When
// no client holds a remote reference, the stub calls ReleaseConnection(EXTCONN_STRONG, 0,
// TRUE) and then disconnects, dropping its reference; CoDisconnectObject disconnects at
// once (calls then get CO_E_OBJNOTCONNECTED while calls in progress finish, and
// RPC_E_DISCONNECTED afterwards).  A client process is known by its pid: when its last
// connection closes (it ended or died), the server gives back all its remote references.
//
// Threading.  Client: a call takes an idle connection of the server's pool or opens a
// new one, sends the request and waits for the reply on that connection, so threads call
// concurrently over separate connections.  A connection that breaks fails the call in
// flight with RPC_S_CALL_FAILED and marks the server gone; later calls answer
// RPC_S_SERVER_UNAVAILABLE at once.  Server: a bounded pool of worker threads (small
// stacks, started as needed) in the multithreaded apartment waits in turn on one epoll set
// that holds the listening socket and every connection between requests; the worker woken
// accepts, or reads, dispatches and answers the request that arrived (and those that follow
// on the same connection at once), then puts the connection back into the set.  Calls from
// different connections run concurrently; a request that finds every worker busy waits in
// its connection.  An idle connection costs its descriptor and a table entry, no thread;
// one that sends no request within the idle time-out is closed, as is one that stalls in
// the middle of a message.  The server's tables are guarded by mutexes that are never held
// while an object is called (server.cpp says which part owns what).
//
// Socket paths.  A socket path longer than sun_path allows is reached through a descriptor
// of its folder, as "/proc/self/fd/<n>/<name>", so any endpoint folder the folder rules
// accept works.
#include "com/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "text/guid.h"

namespace zwin::com::rpc {

std::string EndpointDirectory() {
    if (const char* dir = std::getenv("ZWIN_COM_ENDPOINT_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        struct stat st;
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return std::string(runtime) + "/zwin-com";
    }
    return "/tmp/zwin-com-" + std::to_string(::geteuid());
}

unsigned ActivationTimeoutMs() {
    if (const char* text = std::getenv("ZWIN_COM_ACTIVATION_TIMEOUT_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        if (end != nullptr && *end == '\0' && v > 0 && v <= 3600000) return static_cast<unsigned>(v);
    }
    return 60000;
}

std::string ServerOutputPath(const std::string& dir, const std::string& program) {
    if (const char* setting = std::getenv("ZWIN_COM_SERVER_OUTPUT"); setting != nullptr) {
        if (*setting == '\0' || std::strcmp(setting, "none") == 0) return std::string();
        return setting;
    }
    const size_t slash = program.find_last_of('/');
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    return dir + "/" + (name.empty() ? std::string("server") : name) + ".log";
}

bool PrepareEndpointDirectory(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') {
        errno = EINVAL;
        return false;
    }
    // Parents as needed (for a setting below a fresh folder), the folder itself 0700.
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        ::mkdir(dir.substr(0, pos).c_str(), 0700);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

std::string SocketPath(const std::string& dir, pid_t pid) { return dir + "/s" + std::to_string(pid); }

std::string ClassEntryPath(const std::string& dir, REFCLSID clsid) {
    return dir + "/" + zwin::text::GuidToString(clsid);
}

bool PeerOf(int fd, Peer* peer) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    return true;
}

bool PeerAllowed(const Peer& peer, uid_t self) { return peer.pid > 0 && peer.uid == self; }

namespace {

// The address of a socket path.  A path that does not fit in sun_path is given as the
// socket's name below "/proc/self/fd/<n>", n a descriptor of its folder that the address
// keeps open until it is destroyed (after bind or connect).
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path) {
        std::memset(&address_, 0, sizeof address_);
        address_.sun_family = AF_UNIX;
        std::string text = path;
        if (text.size() >= sizeof address_.sun_path) {
            const size_t slash = path.find_last_of('/');
            if (slash == std::string::npos || slash == 0 || slash + 1 >= path.size()) {
                errno = ENAMETOOLONG;
                return;
            }
            folder_ = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder_ < 0) return;
            text = "/proc/self/fd/" + std::to_string(folder_) + path.substr(slash);
            if (text.size() >= sizeof address_.sun_path) {
                errno = ENAMETOOLONG;
                return;
            }
        }
        std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
        ok_ = true;
    }
    ~SocketAddress() {
        if (folder_ >= 0) {
            const int e = errno;
            ::close(folder_);
            errno = e;
        }
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool ok() const { return ok_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    sockaddr_un address_;
    int folder_ = -1;
    bool ok_ = false;
};

}  // namespace

int Listen(const std::string& path) {
    const SocketAddress address(path);
    if (!address.ok()) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    // The backlog lets many clients connect at once while the workers are busy.
    if (::bind(fd, address.get(), address.size()) != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 1024) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int Connect(const std::string& path) {
    const SocketAddress address(path);
    if (!address.ok()) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, address.get(), address.size());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    EnlargeSocketBuffers(fd);
    return fd;
}

namespace {

constexpr size_t kBulkAlignment = 64;
constexpr size_t kBulkEntry = 12;  // body offset, length, region offset: three 32-bit words

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

size_t BulkMappingBudget() {
    static const size_t budget = [] {
        if (const char* text = std::getenv("ZWIN_COM_MAPPING_BUDGET_MIB"); text != nullptr && *text != '\0') {
            char* end = nullptr;
            const unsigned long mib = std::strtoul(text, &end, 10);
            if (end != nullptr && *end == '\0' && mib <= (SIZE_MAX >> 20)) return static_cast<size_t>(mib) << 20;
        }
        return sizeof(void*) == 4 ? size_t{512} << 20 : size_t{1} << 36;
    }();
    return budget;
}

namespace {

// The bytes of the clients' regions this server has mapped.
std::atomic<size_t>& MappedBytes() {
    static std::atomic<size_t> bytes{0};
    return bytes;
}

}  // namespace

BulkRegion::~BulkRegion() {
    Unmap();
    if (fd_ >= 0) ::close(fd_);
}

void BulkRegion::Unmap() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (counted_) MappedBytes().fetch_sub(size_);
    counted_ = false;
    data_ = nullptr;
    size_ = 0;
}

bool BulkRegion::Read(size_t at, void* to, size_t length) const {
    if (at > size_ || length > size_ - at) return false;
    if (data_ != nullptr) {
        std::memcpy(to, data_ + at, length);
        return true;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(to) + done, length - done, static_cast<off_t>(at + done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool BulkRegion::Reserve(size_t bytes) {
    if (!owner_) return false;
    if (data_ != nullptr && size_ >= bytes) return true;
    // Room for the reply's pieces as well, in whole MiB.
    const size_t size = std::min(RoundUp(bytes + bytes / 4, size_t{1} << 20), kMaxBulkRegion);
    if (size < bytes) return false;
    const int fd = ::memfd_create("zwin-com-bulk", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    void* data = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    }
    if (data == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    Unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    data_ = static_cast<uint8_t*>(data);
    size_ = size;
    passed_ = false;
    return true;
}

bool BulkRegion::Adopt(int fd) {
    struct stat st;
    if (owner_ || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (size_ != 0 && st.st_dev == device_ && st.st_ino == inode_) {
        // The region already taken: its mapping or descriptor keeps the file, so its
        // number is its own.
        ::close(fd);
        return true;
    }
    // Only a region whose size the client can no longer change: a mapping of a file that
    // shrank would fault on its end.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    const int needed = F_SEAL_SHRINK | F_SEAL_GROW;
    if (seals < 0 || (seals & needed) != needed || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxBulkRegion) {
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    Unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Mapped while the process's budget allows, else kept to be read with pread.
    void* data = MAP_FAILED;
    if (MappedBytes().fetch_add(size) + size <= BulkMappingBudget()) {
        data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    }
    if (data == MAP_FAILED) {
        MappedBytes().fetch_sub(size);
        fd_ = fd;
    } else {
        ::close(fd);
        data_ = static_cast<uint8_t*>(data);
        counted_ = true;
    }
    size_ = size;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

bool SendMessage(int fd, wire::Kind kind, const wire::Writer& body, BulkRegion* region) {
    uint8_t header[wire::kHeaderSize];
    std::vector<iovec> pieces = body.Pieces(kind, header);
    // The large pieces go into the region, when there is one with room for them (a server
    // writes only into the region its client gave it).
    uint8_t table[wire::kMaxBulkPieces * kBulkEntry];
    uint32_t bulk = 0;
    if (region != nullptr) {
        size_t need = 0;
        uint32_t candidates = 0;
        for (size_t i = 1; i < pieces.size() && candidates < wire::kMaxBulkPieces; ++i) {
            if (pieces[i].iov_len >= kBulkThreshold) {
                need += RoundUp(pieces[i].iov_len, kBulkAlignment);
                ++candidates;
            }
        }
        const bool room = region->owner() ? region->Reserve(need) : region->data() != nullptr && need <= region->size();
        if (candidates > 0 && room) {
            std::vector<iovec> socketPieces{pieces[0], iovec{table, 0}};
            size_t bodyOffset = 0;
            size_t at = 0;
            for (size_t i = 1; i < pieces.size(); ++i) {
                const iovec& p = pieces[i];
                if (p.iov_len >= kBulkThreshold && bulk < candidates) {
                    std::memcpy(region->data() + at, p.iov_base, p.iov_len);
                    Put32(table + bulk * kBulkEntry, static_cast<uint32_t>(bodyOffset));
                    Put32(table + bulk * kBulkEntry + 4, static_cast<uint32_t>(p.iov_len));
                    Put32(table + bulk * kBulkEntry + 8, static_cast<uint32_t>(at));
                    at += RoundUp(p.iov_len, kBulkAlignment);
                    ++bulk;
                } else {
                    socketPieces.push_back(p);
                }
                bodyOffset += p.iov_len;
            }
            socketPieces[1].iov_len = bulk * kBulkEntry;
            wire::PutHeader(header, kind, static_cast<uint32_t>(body.size()), bulk);
            pieces = std::move(socketPieces);
        }
    }
    // A new region goes along with the first request that uses it; the server keeps it
    // mapped for the connection.
    bool passRegion = bulk > 0 && region->owner() && !region->passed();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    size_t first = 0;
    while (first < pieces.size()) {
        msghdr msg{};
        msg.msg_iov = pieces.data() + first;
        msg.msg_iovlen = std::min<size_t>(pieces.size() - first, 1024);
        if (passRegion) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            const int regionFd = region->fd();
            std::memcpy(CMSG_DATA(c), &regionFd, sizeof regionFd);
        }
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (sent > 0 && passRegion) {
            passRegion = false;  // the descriptor went with the first bytes
            region->MarkPassed();
        }
        size_t done = static_cast<size_t>(sent);
        while (first < pieces.size() && done >= pieces[first].iov_len) {
            done -= pieces[first].iov_len;
            ++first;
        }
        if (first < pieces.size() && done > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + done;
            pieces[first].iov_len -= done;
        }
    }
    return true;
}

namespace {

// Reads exactly size bytes: 1 done, 0 end of stream before the first byte, -1 otherwise.
// A descriptor that comes with the bytes is kept in *passed when passed is given and holds
// none yet; every other one is closed.
int ReadExactly(int fd, void* data, size_t size, int* passed = nullptr) {
    size_t done = 0;
    while (done < size) {
        iovec io{static_cast<char*>(data) + done, size - done};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n >= 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int received;
                    std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                    if (passed != nullptr && *passed < 0) {
                        *passed = received;
                    } else {
                        ::close(received);
                    }
                }
            }
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return done == 0 ? 0 : -1;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 1;
}

}  // namespace

bool MessageBuffer::Resize(size_t size) {
    if (size > capacity_) {
        // Default-initialised: the receive writes every byte.
        std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[size]);
        if (!larger) return false;
        data_ = std::move(larger);
        capacity_ = size;
    }
    size_ = size;
    return true;
}

Receive ReceiveMessage(int fd, wire::Kind* kind, MessageBuffer* body, BulkRegion* region) {
    uint8_t header[wire::kHeaderSize];
    // Only a server's region comes with a message; a descriptor anywhere else is closed.
    int passed = -1;
    const bool adopting = region != nullptr && !region->owner();
    const int got = ReadExactly(fd, header, sizeof header, adopting ? &passed : nullptr);
    if (passed >= 0 && got == 1) {
        if (!region->Adopt(passed)) return Receive::Malformed;
    } else if (passed >= 0) {
        ::close(passed);
    }
    if (got == 0) return Receive::Closed;
    if (got < 0) return Receive::Broken;
    uint32_t length = 0;
    uint32_t bulk = 0;
    // The length is checked against the cap before anything is allocated for it.
    if (!wire::ParseHeader(header, kind, &length, &bulk)) return Receive::Malformed;
    if (!body->Resize(length)) return Receive::Broken;
    if (bulk == 0) {
        if (length != 0 && ReadExactly(fd, body->data(), length) != 1) return Receive::Broken;
        return Receive::Ok;
    }
    // Pieces in the region: where each lies in the body and in the region, from the message
    // alone, checked against the body's length and the region's sealed size.
    if (region == nullptr || region->size() == 0) return Receive::Malformed;
    uint8_t table[wire::kMaxBulkPieces * kBulkEntry];
    if (ReadExactly(fd, table, bulk * kBulkEntry) != 1) return Receive::Broken;
    struct Piece {
        size_t offset, length, at;
    } pieces[wire::kMaxBulkPieces];
    size_t end = 0;
    for (uint32_t i = 0; i < bulk; ++i) {
        Piece& p = pieces[i];
        p.offset = Get32(table + i * kBulkEntry);
        p.length = Get32(table + i * kBulkEntry + 4);
        p.at = Get32(table + i * kBulkEntry + 8);
        if (p.length == 0 || p.offset < end || p.offset > length || p.length > length - p.offset ||
            p.at > region->size() || p.length > region->size() - p.at)
            return Receive::Malformed;
        end = p.offset + p.length;
    }
    // The rest of the body from the socket, around the pieces; then the pieces, copied out
    // of the region before anything reads them.
    size_t cursor = 0;
    for (uint32_t i = 0; i <= bulk; ++i) {
        const size_t until = i < bulk ? pieces[i].offset : length;
        if (until > cursor && ReadExactly(fd, body->data() + cursor, until - cursor) != 1) return Receive::Broken;
        if (i < bulk) cursor = pieces[i].offset + pieces[i].length;
    }
    for (uint32_t i = 0; i < bulk; ++i) {
        if (!region->Read(pieces[i].at, body->data() + pieces[i].offset, pieces[i].length)) return Receive::Broken;
    }
    return Receive::Ok;
}

void EnlargeSocketBuffers(int fd) {
    // A Unix stream socket holds back its sender once the data it has sent and the peer
    // has not read reaches the sender's buffer size.  The kernel caps the request at its
    // own limit (net.core.wmem_max); memory is taken only while data waits unread.
    const int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool IdleConnectionGone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, 0);
    return n != 0;  // a server never speaks first: anything readable means it is gone
}

}  // namespace zwin::com::rpc
