// The server half of the Linux COM layer: class object registrations, the server process
// count, the listener and its connections, exported objects (stubs) and their lifetimes.
// Design: rpc.cpp.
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "com/rpc.h"
#include "zwin/apartment.h"

namespace zwin::com::rpc {
namespace {

using oleauto::InterfaceDesc;
using oleauto::Library;

struct Registration {
    DWORD cookie = 0;
    CLSID clsid{};
    IUnknown* object = nullptr;  // one reference
    DWORD context = 0;
    DWORD flags = 0;
    bool used = false;  // REGCLS_SINGLEUSE: served once
};

struct InterfaceStub {
    IID iid{};
    void* pointer = nullptr;  // not counted: the stub's one reference keeps the object
    const InterfaceFrames* frames = nullptr;
    std::shared_ptr<const Library> library;
    const InterfaceDesc* desc = nullptr;
};

struct Stub {
    uint64_t oid = 0;
    IUnknown* identity = nullptr;               // the stub reference
    IExternalConnection* connection = nullptr;  // not counted
    std::vector<InterfaceStub> interfaces;
    uint64_t remoteRefs = 0;  // over every client
    int inFlight = 0;
    bool disconnecting = false;
};

struct Session {
    int connections = 0;
    std::map<uint64_t, uint64_t> refs;  // oid -> remote references of this client
};

using Clock = std::chrono::steady_clock;

// A client connection.  Between requests it waits in the poll set, costing its descriptor
// and this entry; a worker thread serves it when a request arrives.
struct Connection {
    int fd = -1;
    pid_t client = 0;
    bool used = false;                   // has carried a request
    Clock::time_point deadline;          // for a connection that has not: closed then
    std::shared_ptr<BulkRegion> region;  // the client's shared memory, once it sends it
};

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

class Server {
public:
    static Server& Get() {
        static Server* server = new Server;  // never destroyed: connection threads may outlive main
        return *server;
    }

    // ---- Class objects ----------------------------------------------------------------------
    HRESULT Register(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie);
    HRESULT Revoke(DWORD cookie);
    void Suspend();
    void Resume();
    ULONG AddRefProcess();
    ULONG ReleaseProcess();
    IUnknown* LocalClassObject(REFCLSID clsid, DWORD context);

    // ---- Objects ------------------------------------------------------------------------------
    HRESULT Disconnect(IUnknown* object);

private:
    Server() = default;
    bool StartListening();
    void Publish(REFCLSID clsid);
    void Unpublish(REFCLSID clsid);
    // Worker threads wait in the poll set in turn; the one woken accepts new connections or
    // serves the connection whose request arrived.
    bool StartWorker();
    void WorkerLoop();
    void AcceptPending();
    // True when it has counted this worker as waiting again (see WorkerLoop).
    bool ServeReady(uint64_t key);
    std::unique_ptr<MessageBuffer> TakeBuffer();
    void GiveBackBuffer(std::unique_ptr<MessageBuffer> buffer);
    // One request and its reply; false when the connection is to be closed.
    bool ServeRequest(int fd, pid_t client, MessageBuffer* buffer, BulkRegion* region);
    void CloseConnection(uint64_t key);
    // Closes the connections whose time to send a first request is up.
    void CloseExpired();
    void Dispatch(pid_t client, wire::Kind kind, wire::Reader& request, wire::Writer& reply);

    HRESULT Activate(pid_t client, REFCLSID clsid, REFIID iid, wire::ObjRef* ref);
    HRESULT Export(pid_t client, IUnknown* pointer, REFIID iid, wire::ObjRef* ref);
    HRESULT RemoteQueryInterface(pid_t client, uint64_t oid, REFIID iid, wire::ObjRef* ref);
    void RemoteRelease(pid_t client, uint64_t oid, uint64_t count);
    // The reply may refer to the frame's arrays: *frame keeps them until it is sent.
    void Call(pid_t client, wire::Reader& request, wire::Writer& reply, std::unique_ptr<wire::StubFrame>* frame);
    void EndSession(pid_t client);
    // With the mutex held: the stub loses `count` remote references; true when it has none left.
    bool DropRemoteRefs(Stub& stub, uint64_t count);
    // Ends a stub whose last remote reference went: ReleaseConnection, then disconnect.
    void LastRemoteReleaseGone(uint64_t oid);
    // With the mutex held: takes the stub out of service; returns the reference to drop now
    // (null while calls are still running; the last of them drops it).
    IUnknown* BeginDisconnect(Stub& stub);
    void FinishCall(uint64_t oid);
    // With the mutex held: removes a stub from the tables.
    void Forget(uint64_t oid);

    std::mutex mutex_;
    std::vector<Registration> registrations_;
    DWORD nextCookie_ = 1;
    ULONG processRefs_ = 0;
    bool suspended_ = false;
    std::string directory_;
    int listener_ = -1;
    int poll_ = -1;
    std::map<uint64_t, Connection> connections_;
    std::mutex buffersMutex_;
    std::vector<std::unique_ptr<MessageBuffer>> spareBuffers_;  // at most one a worker
    uint64_t nextConnection_ = 1;
    std::chrono::milliseconds freshTimeout_{20000};
    Clock::time_point nextSweep_;
    int workers_ = 0;
    int waitingWorkers_ = 0;
    std::map<uint64_t, Stub> stubs_;
    std::map<IUnknown*, uint64_t> byIdentity_;
    uint64_t nextOid_ = 1;
    std::map<pid_t, Session> sessions_;
};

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

// ---- Class objects --------------------------------------------------------------------------------

HRESULT Server::Register(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie) {
    if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    const bool suspendedAtStart = (flags & REGCLS_SUSPENDED) != 0;
    object->AddRef();
    bool publish = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Registration r;
        r.cookie = nextCookie_++;
        r.clsid = clsid;
        r.object = object;
        r.context = context;
        r.flags = flags & ~static_cast<DWORD>(REGCLS_SUSPENDED);
        registrations_.push_back(r);
        *cookie = r.cookie;
        if (suspendedAtStart) suspended_ = true;
        publish = (context & CLSCTX_LOCAL_SERVER) && !suspended_;
    }
    if (context & CLSCTX_LOCAL_SERVER) {
        if (!StartListening()) {
            Revoke(*cookie);
            *cookie = 0;
            return E_ACCESSDENIED;
        }
        if (publish) Publish(clsid);
    }
    return S_OK;
}

HRESULT Server::Revoke(DWORD cookie) {
    Registration gone;
    bool stillServed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const Registration& r) { return r.cookie == cookie; });
        if (cookie == 0 || it == registrations_.end()) return E_INVALIDARG;
        gone = *it;
        registrations_.erase(it);
        for (const Registration& r : registrations_) {
            if (r.clsid == gone.clsid && (r.context & CLSCTX_LOCAL_SERVER)) stillServed = true;
        }
    }
    if ((gone.context & CLSCTX_LOCAL_SERVER) && !stillServed) Unpublish(gone.clsid);
    gone.object->Release();
    return S_OK;
}

void Server::Suspend() {
    std::vector<CLSID> classes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        suspended_ = true;
        for (const Registration& r : registrations_) {
            if (r.context & CLSCTX_LOCAL_SERVER) classes.push_back(r.clsid);
        }
    }
    for (const CLSID& c : classes) Unpublish(c);
}

void Server::Resume() {
    std::vector<CLSID> classes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        suspended_ = false;
        for (const Registration& r : registrations_) {
            if ((r.context & CLSCTX_LOCAL_SERVER) && listener_ >= 0) classes.push_back(r.clsid);
        }
    }
    for (const CLSID& c : classes) Publish(c);
}

ULONG Server::AddRefProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++processRefs_;
}

ULONG Server::ReleaseProcess() {
    ULONG n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (processRefs_ > 0) --processRefs_;
        n = processRefs_;
    }
    // At zero no new activation may reach this process: a client arriving now starts a
    // new server.
    if (n == 0) Suspend();
    return n;
}

IUnknown* Server::LocalClassObject(REFCLSID clsid, DWORD context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_) return nullptr;
    for (Registration& r : registrations_) {
        if (r.clsid == clsid && (r.context & context) && !r.used) {
            if (r.flags == REGCLS_SINGLEUSE) r.used = true;
            r.object->AddRef();
            return r.object;
        }
    }
    return nullptr;
}

// ---- Listener and connections -------------------------------------------------------------------

bool Server::StartListening() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ >= 0) return true;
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
    listener_ = Listen(SocketPath(directory_, ::getpid()));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerKey;
    if (listener_ < 0 || ::fcntl(listener_, F_SETFL, O_NONBLOCK) != 0 ||
        ::epoll_ctl(poll_, EPOLL_CTL_ADD, listener_, &event) != 0) {
        if (listener_ >= 0) ::close(listener_);
        ::close(poll_);
        listener_ = poll_ = -1;
        return false;
    }
    std::atexit(RemoveSocketAtExit);
    if (!StartWorker()) {
        ::close(listener_);
        ::close(poll_);
        listener_ = poll_ = -1;
        return false;
    }
    return true;
}

void Server::Publish(REFCLSID clsid) {
    const std::string entry = ClassEntryPath(directory_, clsid);
    const std::string temp = entry + ".new" + std::to_string(::getpid());
    const std::string text = std::to_string(::getpid()) + "\n";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), entry.c_str()) != 0) ::unlink(temp.c_str());
}

void Server::Unpublish(REFCLSID clsid) {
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
bool Server::StartWorker() {
    if (workers_ >= kMaxWorkers) return false;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setstacksize(&attributes, kWorkerStack);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, &attributes,
        [](void* server) -> void* {
            static_cast<Server*>(server)->WorkerLoop();
            return nullptr;
        },
        this);
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) return false;  // the requests wait for the workers there are
    ++workers_;
    return true;
}

void Server::WorkerLoop() {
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

void Server::AcceptPending() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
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
        ++sessions_[peer.pid].connections;
    }
}

bool Server::ServeReady(uint64_t key) {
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

std::unique_ptr<MessageBuffer> Server::TakeBuffer() {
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

void Server::GiveBackBuffer(std::unique_ptr<MessageBuffer> buffer) {
    std::lock_guard<std::mutex> lock(buffersMutex_);
    spareBuffers_.push_back(std::move(buffer));
}

bool Server::ServeRequest(int fd, pid_t client, MessageBuffer* buffer, BulkRegion* region) {
    wire::Kind kind;
    if (ReceiveMessage(fd, &kind, buffer, region) != Receive::Ok) return false;
    wire::Reader request(buffer->data(), buffer->size());
    wire::Writer reply;
    // Destroyed after the reply is sent: the reply refers to its arrays, which lie in
    // the request's buffer.
    std::unique_ptr<wire::StubFrame> frame;
    if (kind == wire::Kind::Call) {
        Call(client, request, reply, &frame);
    } else {
        Dispatch(client, kind, request, reply);
    }
    // A request that did not decode ends this connection (after no reply).
    if (!request.ok() || (kind != wire::Kind::Call && request.left() != 0)) return false;
    return SendMessage(fd, wire::Kind::Reply, reply, region);
}

void Server::CloseConnection(uint64_t key) {
    pid_t client;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(key);
        if (it == connections_.end()) return;
        client = it->second.client;
        ::close(it->second.fd);  // also leaves the poll set
        connections_.erase(it);
        last = --sessions_[client].connections == 0;
    }
    if (last) EndSession(client);
}

void Server::CloseExpired() {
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
            if (--sessions_[it->second.client].connections == 0) ended.push_back(it->second.client);
            it = connections_.erase(it);
        }
    }
    for (pid_t client : ended) EndSession(client);
}

void Server::Dispatch(pid_t client, wire::Kind kind, wire::Reader& request, wire::Writer& reply) {
    switch (kind) {
        case wire::Kind::Activate: {
            CLSID clsid;
            IID iid;
            if (!request.Guid(&clsid) || !request.Guid(&iid) || request.left() != 0) return;
            wire::ObjRef ref;
            const HRESULT hr = Activate(client, clsid, iid, &ref);
            reply.I32(hr);
            if (SUCCEEDED(hr)) wire::WriteObjRef(reply, ref);
            return;
        }
        case wire::Kind::QueryInterface: {
            uint64_t oid;
            IID iid;
            if (!request.U64(&oid) || !request.Guid(&iid) || request.left() != 0) return;
            wire::ObjRef ref;
            const HRESULT hr = RemoteQueryInterface(client, oid, iid, &ref);
            reply.I32(hr);
            if (SUCCEEDED(hr)) wire::WriteObjRef(reply, ref);
            return;
        }
        case wire::Kind::Release: {
            uint64_t oid;
            uint32_t count;
            if (!request.U64(&oid) || !request.U32(&count) || request.left() != 0) return;
            RemoteRelease(client, oid, count);
            reply.I32(S_OK);
            return;
        }
        default:
            request.Fail();  // a client sends no replies
            return;
    }
}

// ---- Objects --------------------------------------------------------------------------------------

HRESULT Server::Activate(pid_t client, REFCLSID clsid, REFIID iid, wire::ObjRef* ref) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (suspended_) return CO_E_SERVER_STOPPING;
    }
    IUnknown* object = LocalClassObject(clsid, CLSCTX_LOCAL_SERVER);
    if (object == nullptr) return REGDB_E_CLASSNOTREG;
    IClassFactory* factory = nullptr;
    HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    object->Release();
    if (FAILED(hr) || factory == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
    // The interface must be marshalable before an object is made for it.
    std::shared_ptr<const Library> library;
    const InterfaceDesc* desc = nullptr;
    if (!(iid == IID_IUnknown) &&
        (FindInterfaceFrames(iid) == nullptr || FAILED(oleauto::FindInterfaceDescription(iid, &library, &desc)))) {
        factory->Release();
        return E_NOINTERFACE;
    }
    void* instance = nullptr;
    hr = factory->CreateInstance(nullptr, iid, &instance);
    factory->Release();
    if (FAILED(hr)) return hr;
    if (instance == nullptr) return E_UNEXPECTED;
    IUnknown* pointer = static_cast<IUnknown*>(instance);
    hr = Export(client, pointer, iid, ref);
    pointer->Release();  // the stub keeps the object
    return hr;
}

HRESULT Server::Export(pid_t client, IUnknown* pointer, REFIID iid, wire::ObjRef* ref) {
    // Custom marshaling is not offered; the question is asked as Windows asks it.
    IUnknown* custom = nullptr;
    if (SUCCEEDED(pointer->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(&custom))) && custom != nullptr)
        custom->Release();
    IUnknown* identity = nullptr;
    HRESULT hr = pointer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    if (FAILED(hr) || identity == nullptr) return FAILED(hr) ? hr : E_UNEXPECTED;

    InterfaceStub itf;
    itf.iid = iid;
    itf.pointer = pointer;
    if (!(iid == IID_IUnknown)) {
        itf.frames = FindInterfaceFrames(iid);
        hr = oleauto::FindInterfaceDescription(iid, &itf.library, &itf.desc);
        if (itf.frames == nullptr || FAILED(hr)) {
            identity->Release();
            return E_NOINTERFACE;
        }
    }

    bool fresh = false;
    IExternalConnection* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = byIdentity_.find(identity);
        Stub* stub;
        auto existing = found != byIdentity_.end() ? stubs_.find(found->second) : stubs_.end();
        if (existing != stubs_.end() && !existing->second.disconnecting) {
            stub = &existing->second;
        } else {
            const uint64_t oid = nextOid_++;
            stub = &stubs_[oid];
            stub->oid = oid;
            stub->identity = identity;
            byIdentity_[identity] = oid;
            fresh = true;
        }
        bool known = false;
        for (const InterfaceStub& s : stub->interfaces) known = known || s.iid == iid;
        if (!known) stub->interfaces.push_back(itf);
        ++stub->remoteRefs;
        ++sessions_[client].refs[stub->oid];
        ref->oid = stub->oid;
        ref->iid = iid;
    }
    if (!fresh) {
        identity->Release();  // the stub already holds its reference
        return S_OK;
    }
    // First export: tell the object about its strong external connection.
    if (SUCCEEDED(identity->QueryInterface(IID_IExternalConnection, reinterpret_cast<void**>(&connection))) &&
        connection != nullptr) {
        connection->AddConnection(EXTCONN_STRONG, 0);
        connection->Release();
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(ref->oid);
        if (it != stubs_.end()) it->second.connection = connection;
    }
    return S_OK;
}

HRESULT Server::RemoteQueryInterface(pid_t client, uint64_t oid, REFIID iid, wire::ObjRef* ref) {
    IUnknown* identity = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        const Session& session = sessions_[client];
        if (it == stubs_.end() || session.refs.count(oid) == 0) return RPC_E_DISCONNECTED;
        if (it->second.disconnecting) return CO_E_OBJNOTCONNECTED;
        identity = it->second.identity;
        ++it->second.inFlight;
    }
    void* pointer = nullptr;
    HRESULT hr = identity->QueryInterface(iid, &pointer);
    if (SUCCEEDED(hr) && pointer != nullptr) {
        hr = Export(client, static_cast<IUnknown*>(pointer), iid, ref);
        static_cast<IUnknown*>(pointer)->Release();
    } else if (SUCCEEDED(hr)) {
        hr = E_NOINTERFACE;
    }
    FinishCall(oid);
    return hr;
}

bool Server::DropRemoteRefs(Stub& stub, uint64_t count) {
    stub.remoteRefs -= std::min(stub.remoteRefs, count);
    return stub.remoteRefs == 0;
}

void Server::RemoteRelease(pid_t client, uint64_t oid, uint64_t count) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Session& session = sessions_[client];
        auto held = session.refs.find(oid);
        auto it = stubs_.find(oid);
        if (held == session.refs.end() || it == stubs_.end()) return;
        // A client gives back at most what it holds.
        count = std::min(count, held->second);
        held->second -= count;
        if (held->second == 0) session.refs.erase(held);
        last = DropRemoteRefs(it->second, count) && !it->second.disconnecting;
    }
    if (last) LastRemoteReleaseGone(oid);
}

void Server::EndSession(pid_t client) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto session = sessions_.find(client);
        if (session == sessions_.end() || session->second.connections != 0) return;
        for (const auto& [oid, count] : session->second.refs) {
            auto it = stubs_.find(oid);
            if (it != stubs_.end() && DropRemoteRefs(it->second, count) && !it->second.disconnecting)
                gone.push_back(oid);
        }
        sessions_.erase(session);
    }
    for (uint64_t oid : gone) LastRemoteReleaseGone(oid);
}

void Server::LastRemoteReleaseGone(uint64_t oid) {
    IExternalConnection* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        if (it == stubs_.end() || it->second.disconnecting || it->second.remoteRefs != 0) return;
        connection = it->second.connection;
    }
    // The object usually disconnects itself from here (CoDisconnectObject).
    if (connection != nullptr) connection->ReleaseConnection(EXTCONN_STRONG, 0, TRUE);
    IUnknown* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        if (it != stubs_.end() && !it->second.disconnecting && it->second.remoteRefs == 0)
            drop = BeginDisconnect(it->second);
    }
    if (drop != nullptr) drop->Release();
}

IUnknown* Server::BeginDisconnect(Stub& stub) {
    stub.disconnecting = true;
    for (auto& [pid, session] : sessions_) session.refs.erase(stub.oid);
    stub.remoteRefs = 0;
    if (stub.inFlight > 0) return nullptr;
    IUnknown* identity = stub.identity;
    Forget(stub.oid);
    return identity;
}

void Server::FinishCall(uint64_t oid) {
    IUnknown* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        if (it == stubs_.end()) return;
        if (--it->second.inFlight == 0 && it->second.disconnecting) {
            drop = it->second.identity;
            Forget(oid);
        }
    }
    if (drop != nullptr) drop->Release();
}

void Server::Forget(uint64_t oid) {
    auto it = stubs_.find(oid);
    if (it == stubs_.end()) return;
    auto id = byIdentity_.find(it->second.identity);
    if (id != byIdentity_.end() && id->second == oid) byIdentity_.erase(id);
    stubs_.erase(it);
}

HRESULT Server::Disconnect(IUnknown* object) {
    if (object == nullptr) return E_INVALIDARG;
    auto find = [&](IUnknown* p) -> Stub* {
        for (auto& [oid, stub] : stubs_) {
            if (stub.identity == p || stub.connection == p) return &stub;
            for (const InterfaceStub& s : stub.interfaces) {
                if (s.pointer == p) return &stub;
            }
        }
        return nullptr;
    };
    IUnknown* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Stub* stub = find(object);
        if (stub == nullptr || stub->disconnecting) return S_OK;
        drop = BeginDisconnect(*stub);
    }
    if (drop != nullptr) drop->Release();
    return S_OK;
}

void Server::Call(pid_t client, wire::Reader& request, wire::Writer& reply, std::unique_ptr<wire::StubFrame>* frame) {
    uint64_t oid;
    IID iid;
    uint32_t slot;
    if (!request.U64(&oid) || !request.Guid(&iid) || !request.U32(&slot)) return;
    InterfaceStub itf;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        HRESULT refusal = S_OK;
        if (it == stubs_.end() || sessions_[client].refs.count(oid) == 0) {
            refusal = RPC_E_DISCONNECTED;
        } else if (it->second.disconnecting) {
            refusal = CO_E_OBJNOTCONNECTED;
        } else {
            auto s = std::find_if(it->second.interfaces.begin(), it->second.interfaces.end(),
                                  [&](const InterfaceStub& x) { return x.iid == iid; });
            if (s == it->second.interfaces.end() || s->desc == nullptr) {
                refusal = E_NOINTERFACE;
            } else if (s->desc->Method(slot) == nullptr) {
                refusal = RPC_E_INVALIDMETHOD;
            } else {
                itf = *s;
                ++it->second.inFlight;
            }
        }
        if (FAILED(refusal)) {
            reply.I32(refusal);
            reply.U8(0);
            return;
        }
    }
    const oleauto::MethodDesc& method = *itf.desc->Method(slot);
    *frame = std::make_unique<wire::StubFrame>(method, itf.library);
    const HRESULT decoded = (*frame)->DecodeInputs(request);
    if (FAILED(decoded)) {
        FinishCall(oid);
        if (decoded == RPC_E_INVALID_DATA) {
            request.Fail();  // ends the connection
        } else {
            reply.I32(decoded);
            reply.U8(0);
        }
        return;
    }
    HRESULT hr;
    try {
        hr = itf.frames->Invoke(itf.pointer, slot, (*frame)->frame());
    } catch (...) {
        // As COM does: an exception out of a method fails the call, not the server.
        FinishCall(oid);
        reply.I32(RPC_E_SERVERFAULT);
        reply.U8(0);
        return;
    }
    reply.I32(hr);
    reply.U8(1);
    (*frame)->EncodeOutputs(reply);
    FinishCall(oid);
    if (reply.size() > wire::kMaxMessage) {
        // Outputs the client would refuse to read.
        reply = wire::Writer();
        reply.I32(E_OUTOFMEMORY);
        reply.U8(0);
    }
}

}  // namespace

IUnknown* FindLocalClassObject(REFCLSID clsid, DWORD context) { return Server::Get().LocalClassObject(clsid, context); }

HRESULT DisconnectObject(IUnknown* object) { return Server::Get().Disconnect(object); }

}  // namespace zwin::com::rpc

STDAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister) {
    if (lpdwRegister == nullptr || pUnk == nullptr) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!zwin::ThreadInApartment()) return CO_E_NOTINITIALIZED;
    return zwin::com::rpc::Server::Get().Register(rclsid, pUnk, dwClsContext, flags, lpdwRegister);
}

STDAPI CoRevokeClassObject(DWORD dwRegister) { return zwin::com::rpc::Server::Get().Revoke(dwRegister); }

STDAPI CoSuspendClassObjects() {
    zwin::com::rpc::Server::Get().Suspend();
    return S_OK;
}

STDAPI CoResumeClassObjects() {
    zwin::com::rpc::Server::Get().Resume();
    return S_OK;
}

STDAPI_(ULONG) CoAddRefServerProcess() { return zwin::com::rpc::Server::Get().AddRefProcess(); }

STDAPI_(ULONG) CoReleaseServerProcess() { return zwin::com::rpc::Server::Get().ReleaseProcess(); }

STDAPI CoDisconnectObject(LPUNKNOWN pUnk, DWORD dwReserved) {
    (void)dwReserved;
    return zwin::com::rpc::DisconnectObject(pUnk);
}
