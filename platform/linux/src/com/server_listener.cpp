// The endpoint, the listener and its connections, and the worker threads that serve them.
// Design: server.cpp.
#include "com/server_listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com/server_classes.h"
#include "com/server_objects.h"
#include "zwin/apartment.h"

namespace zwin::com::rpc {
namespace {

// The worker threads: at most kMaxWorkers, started as connections need them, with stacks
// of kWorkerStack bytes (a 32-bit server must not reserve 8 MiB a thread).  A request that
// finds them all busy waits in its connection until one is free.
constexpr int kMaxWorkers = 32;
constexpr size_t kWorkerStack = 1 << 20;
// Connections beyond this many are refused (closed at once).
constexpr size_t kMaxConnections = 16384;
// How long a message may take to arrive once it has begun, or a reply to leave: a peer
// that stalls in the middle of one loses its connection instead of holding a worker.
constexpr int kMessageTimeoutSeconds = 60;
constexpr uint64_t kListenerKey = 0;

// ZWIN_COM_IDLE_TIMEOUT_MS: how long a connection may stay open without sending its first
// request; default 20000.
std::chrono::milliseconds FreshConnectionTimeout() {
    if (const char* text = std::getenv("ZWIN_COM_IDLE_TIMEOUT_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        if (end != nullptr && *end == '\0' && v > 0 && v <= 3600000) return std::chrono::milliseconds(v);
    }
    return std::chrono::milliseconds(20000);
}

// A process that has ended, including one its parent has not reaped yet (a killed server
// whose starter still has to collect it).
bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* stat = std::fopen(path, "re");
    if (stat == nullptr) return false;
    char state = '\0';
    // "pid (comm) state ...": the command may hold spaces and parentheses, so the state
    // follows the last ')'.
    char line[512];
    if (std::fgets(line, sizeof line, stat) != nullptr) {
        const char* close = std::strrchr(line, ')');
        if (close != nullptr && close[1] == ' ') state = close[2];
    }
    std::fclose(stat);
    return state == 'Z' || state == 'X';
}

// Sockets of servers that ended without removing theirs ("s<pid>" of no running process).
void RemoveStaleSockets(const std::string& dir) {
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) return;
    while (dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        if (name[0] != 's' || name[1] == '\0' || std::strspn(name + 1, "0123456789") != std::strlen(name + 1)) continue;
        const long pid = std::atol(name + 1);
        if (pid > 0 && ProcessEnded(static_cast<pid_t>(pid))) ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(folder);
}

// A server's calls make and free buffers of a few hundred kilobytes each (the call's
// arrays, the engine's working memory), on worker threads that each allocate from a malloc
// arena of their own.  By default glibc gives such memory back to the system as soon as it
// is free: a 32-bit arena grows in heaps of 1 MiB that are unmapped when they empty, larger
// blocks are mapped and unmapped one by one, and the top of a heap is trimmed.  Every call
// then faults in fresh pages, and the mapping changes serialise the workers (each takes the
// process's memory map lock and flushes the other threads' address translations).  Freed
// memory is kept for the next call instead: the process stays at the size of its busiest
// moment.  A top pad of one 32-bit heap keeps an arena's heaps; the threshold is the
// largest that glibc allows.
void KeepFreedMemory() {
    constexpr int kTopPad = 1 << 20;
    constexpr int kTrimThreshold = 1 << 30;
    ::mallopt(M_TOP_PAD, kTopPad);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    if (::mallopt(M_MMAP_THRESHOLD, sizeof(void*) == 8 ? 32 << 20 : 512 << 10) != 1) {
        ::mallopt(M_MMAP_THRESHOLD, 512 << 10);
    }
}

void RemoveSocketAtExit() {
    const std::string path = SocketPath(EndpointDirectory(), ::getpid());
    ::unlink(path.c_str());
}

}  // namespace

bool Listener::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ >= 0) return true;
    directory_ = EndpointDirectory();
    if (!PrepareEndpointDirectory(directory_)) {
        std::fprintf(stderr, "COM: endpoint folder %s is not usable: %s\n", directory_.c_str(), std::strerror(errno));
        return false;
    }
    RemoveStaleSockets(directory_);
    KeepFreedMemory();
    freshTimeout_ = FreshConnectionTimeout();
    // Every connection is a descriptor: allow as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMaxConnections + 256);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    poll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_ < 0) return false;
    socket_ = Listen(SocketPath(directory_, ::getpid()));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerKey;
    if (socket_ < 0 || ::fcntl(socket_, F_SETFL, O_NONBLOCK) != 0 ||
        ::epoll_ctl(poll_, EPOLL_CTL_ADD, socket_, &event) != 0) {
        if (socket_ >= 0) ::close(socket_);
        ::close(poll_);
        socket_ = poll_ = -1;
        return false;
    }
    std::atexit(RemoveSocketAtExit);
    if (!StartWorker()) {
        ::close(socket_);
        ::close(poll_);
        socket_ = poll_ = -1;
        return false;
    }
    return true;
}

bool Listener::Listening() {
    std::lock_guard<std::mutex> lock(mutex_);
    return socket_ >= 0;
}

void Listener::Publish(REFCLSID clsid) {
    const std::string entry = ClassEntryPath(directory_, clsid);
    const std::string temp = entry + ".new" + std::to_string(::getpid());
    const std::string text = std::to_string(::getpid()) + "\n";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), entry.c_str()) != 0) ::unlink(temp.c_str());
}

void Listener::Unpublish(REFCLSID clsid) {
    if (directory_.empty()) return;
    const std::string entry = ClassEntryPath(directory_, clsid);
    char text[32] = {};
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // Only our own entry: a newer server of the class may have published its own.
    if (n > 0 && std::atol(text) == ::getpid()) ::unlink(entry.c_str());
}

// With the mutex held.
bool Listener::StartWorker() {
    if (workers_ >= kMaxWorkers) return false;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setstacksize(&attributes, kWorkerStack);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, &attributes,
        [](void* listener) -> void* {
            static_cast<Listener*>(listener)->WorkerLoop();
            return nullptr;
        },
        this);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return false;  // the requests wait for the workers there are
    ++workers_;
    return true;
}

void Listener::WorkerLoop() {
    // COM's threads of the server are in the multithreaded apartment.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool counted = false;  // counted as waiting already, by ServeReady
    for (;;) {
        if (!counted) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++waitingWorkers_;
        }
        counted = false;
        epoll_event event{};
        const int n = ::epoll_wait(poll_, &event, 1, 1000);
        bool serve = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --waitingWorkers_;
            serve = n == 1 && event.data.u64 != kListenerKey;
            // One more thread watches the poll set while this one serves, up to the limit.
            if (serve && waitingWorkers_ == 0) StartWorker();
        }
        if (n < 0 && errno != EINTR) ::usleep(10000);
        CloseExpired();
        if (n != 1) continue;
        if (event.data.u64 == kListenerKey) {
            AcceptPending();
        } else {
            counted = ServeReady(event.data.u64);
        }
    }
}

void Listener::AcceptPending() {
    for (;;) {
        const int fd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the connection waits in the backlog until one is free.
            if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
            return;
        }
        Peer peer;
        if (!PeerOf(fd, &peer) || !PeerAllowed(peer, ::geteuid())) {
            ::close(fd);
            continue;
        }
        const timeval limit{kMessageTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        EnlargeSocketBuffers(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.size() >= kMaxConnections) {
            ::close(fd);  // refused: the client sees the connection closed
            continue;
        }
        const uint64_t key = nextConnection_++;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.u64 = key;
        if (::epoll_ctl(poll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        Connection& c = connections_[key];
        c.fd = fd;
        c.client = peer.pid;
        c.deadline = Clock::now() + freshTimeout_;
        objects_.ConnectionOpened(peer.pid);
    }
}

bool Listener::ServeReady(uint64_t key) {
    int fd;
    pid_t client;
    std::shared_ptr<BulkRegion> region;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(key);
        if (it == connections_.end()) return false;  // closed meanwhile
        it->second.used = true;
        fd = it->second.fd;
        client = it->second.client;
        if (!it->second.region) it->second.region = std::make_shared<BulkRegion>(false);
        region = it->second.region;
    }
    // A receive buffer of the pool, the one used last first: in a steady state every
    // request lands in pages that are already there.
    std::unique_ptr<MessageBuffer> buffer = TakeBuffer();
    // Requests that follow each other closely are served at once; then the connection
    // waits in the poll set again.
    for (;;) {
        if (!ServeRequest(fd, client, buffer.get(), region.get())) {
            GiveBackBuffer(std::move(buffer));
            CloseConnection(key);
            return false;
        }
        pollfd next{fd, POLLIN, 0};
        if (::poll(&next, 1, 0) != 1) break;
    }
    GiveBackBuffer(std::move(buffer));
    // This worker counts as waiting before the connection's next request can wake another
    // one: a request that arrives while it is on its way back to the poll set must not
    // look as if every worker were busy, and start one more (with memory of its own).
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++waitingWorkers_;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = key;
    if (::epoll_ctl(poll_, EPOLL_CTL_MOD, fd, &event) != 0) CloseConnection(key);
    return true;
}

std::unique_ptr<MessageBuffer> Listener::TakeBuffer() {
    {
        std::lock_guard<std::mutex> lock(buffersMutex_);
        if (!spareBuffers_.empty()) {
            std::unique_ptr<MessageBuffer> buffer = std::move(spareBuffers_.back());
            spareBuffers_.pop_back();
            return buffer;
        }
    }
    return std::make_unique<MessageBuffer>();
}

void Listener::GiveBackBuffer(std::unique_ptr<MessageBuffer> buffer) {
    std::lock_guard<std::mutex> lock(buffersMutex_);
    spareBuffers_.push_back(std::move(buffer));
}

bool Listener::ServeRequest(int fd, pid_t client, MessageBuffer* buffer, BulkRegion* region) {
    wire::Kind kind;
    if (ReceiveMessage(fd, &kind, buffer, region) != Receive::Ok) return false;
    wire::Reader request(buffer->data(), buffer->size());
    wire::Writer reply;
    // Destroyed after the reply is sent: the reply refers to its arrays, which lie in
    // the request's buffer.
    std::unique_ptr<wire::StubFrame> frame;
    if (kind == wire::Kind::Call) {
        objects_.Call(client, request, reply, &frame);
    } else {
        Dispatch(client, kind, request, reply);
    }
    // A request that did not decode ends this connection (after no reply).
    if (!request.ok() || (kind != wire::Kind::Call && request.left() != 0)) return false;
    return SendMessage(fd, wire::Kind::Reply, reply, region);
}

void Listener::CloseConnection(uint64_t key) {
    pid_t client;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(key);
        if (it == connections_.end()) return;
        client = it->second.client;
        ::close(it->second.fd);  // also leaves the poll set
        connections_.erase(it);
        last = objects_.ConnectionClosed(client);
    }
    if (last) objects_.EndSession(client);
}

void Listener::CloseExpired() {
    std::vector<pid_t> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        if (now < nextSweep_) return;
        nextSweep_ = now + std::chrono::milliseconds(250);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second.used || now < it->second.deadline) {
                ++it;
                continue;
            }
            ::close(it->second.fd);
            if (objects_.ConnectionClosed(it->second.client)) ended.push_back(it->second.client);
            it = connections_.erase(it);
        }
    }
    for (pid_t client : ended) objects_.EndSession(client);
}

void Listener::Dispatch(pid_t client, wire::Kind kind, wire::Reader& request, wire::Writer& reply) {
    switch (kind) {
        case wire::Kind::Activate: {
            CLSID clsid;
            IID iid;
            if (!request.Guid(&clsid) || !request.Guid(&iid) || request.left() != 0) return;
            wire::ObjRef ref;
            const HRESULT hr = classes_.Activate(client, clsid, iid, &ref);
            reply.I32(hr);
            if (SUCCEEDED(hr)) wire::WriteObjRef(reply, ref);
            return;
        }
        case wire::Kind::QueryInterface: {
            uint64_t oid;
            IID iid;
            if (!request.U64(&oid) || !request.Guid(&iid) || request.left() != 0) return;
            wire::ObjRef ref;
            const HRESULT hr = objects_.RemoteQueryInterface(client, oid, iid, &ref);
            reply.I32(hr);
            if (SUCCEEDED(hr)) wire::WriteObjRef(reply, ref);
            return;
        }
        case wire::Kind::Release: {
            uint64_t oid;
            uint32_t count;
            if (!request.U64(&oid) || !request.U32(&count) || request.left() != 0) return;
            objects_.RemoteRelease(client, oid, count);
            reply.I32(S_OK);
            return;
        }
        default:
            request.Fail();  // a client sends no replies
            return;
    }
}

}  // namespace zwin::com::rpc
