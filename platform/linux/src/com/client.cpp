// The client half of the Linux COM layer: activation, server endpoints with their
// connection pools, and proxies.  Design: rpc.cpp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "com/rpc.h"
#include "ref_counted.h"
#include "text/guid.h"
#include "zwin/apartment.h"
#include "zwin/registry.h"

extern char** environ;

// ---- Interface adapters ---------------------------------------------------------------------------
namespace zwin::com {
namespace {

std::mutex& FramesMutex() {
    static std::mutex m;
    return m;
}
std::vector<const InterfaceFrames*>& FramesTable() {
    static std::vector<const InterfaceFrames*> table;
    return table;
}

}  // namespace

bool RegisterInterfaceFrames(const InterfaceFrames* frames, size_t count) {
    std::lock_guard<std::mutex> lock(FramesMutex());
    for (size_t i = 0; i < count; ++i) FramesTable().push_back(&frames[i]);
    return true;
}

const InterfaceFrames* FindInterfaceFrames(REFIID iid) {
    std::lock_guard<std::mutex> lock(FramesMutex());
    for (const InterfaceFrames* f : FramesTable()) {
        if (*f->iid == iid) return f;
    }
    return nullptr;
}

}  // namespace zwin::com

namespace zwin::com::rpc {
namespace {

using oleauto::InterfaceDesc;
using oleauto::Library;

class ProxyManager;

// One server process as the client sees it.
class Endpoint {
public:
    Endpoint(pid_t pid, std::string path) : pid_(pid), path_(std::move(path)) {}
    ~Endpoint() {
        for (int fd : idle_) ::close(fd);
    }

    pid_t pid() const { return pid_; }
    bool dead() const { return dead_.load(); }

    // Sends a request and waits for its reply on one connection of the pool.
    HRESULT Transact(wire::Kind kind, const wire::Writer& request, MessageBuffer* reply) {
        if (dead_) return kServerUnavailable;
        // The server would refuse it and close the connection: not sent at all.
        if (request.size() > wire::kMaxMessage) return E_OUTOFMEMORY;
        int fd = TakeConnection();
        if (fd < 0) return kServerUnavailable;
        BulkRegion* region = RegionOf(fd);
        if (!SendMessage(fd, kind, request, region)) {
            Broken(fd);
            return kCallFailed;
        }
        wire::Kind replyKind;
        const Receive got = ReceiveMessage(fd, &replyKind, reply, region);
        if (got != Receive::Ok || replyKind != wire::Kind::Reply) {
            Broken(fd);
            return got == Receive::Malformed ? RPC_E_INVALID_DATA : kCallFailed;
        }
        GiveBack(fd);
        return S_OK;
    }

    // A reply that did not decode: the connection it came on is not trusted again.
    void DropAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : idle_) {
            regions_.erase(fd);
            ::close(fd);
        }
        idle_.clear();
    }

    std::mutex& proxies_mutex() { return proxiesMutex_; }
    std::map<uint64_t, ProxyManager*>& proxies() { return proxies_; }

private:
    int TakeConnection() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!idle_.empty()) {
                const int fd = idle_.back();
                idle_.pop_back();
                if (!IdleConnectionGone(fd)) return fd;
                regions_.erase(fd);
                ::close(fd);
            }
        }
        const int fd = Connect(path_);
        Peer peer;
        if (fd >= 0 && PeerOf(fd, &peer) && peer.pid == pid_ && PeerAllowed(peer, ::geteuid())) return fd;
        if (fd >= 0) ::close(fd);
        dead_ = true;
        return -1;
    }
    void GiveBack(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(fd);
    }
    // The shared memory of a connection, made when a message first needs it.  A connection
    // is used by one call at a time, and so is its region.
    BulkRegion* RegionOf(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<BulkRegion>& region = regions_[fd];
        if (!region) region = std::make_unique<BulkRegion>(true);
        return region.get();
    }
    void Broken(int fd) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            regions_.erase(fd);
        }
        ::close(fd);
        dead_ = true;
        DropAll();
    }

    const pid_t pid_;
    const std::string path_;
    std::atomic<bool> dead_{false};
    std::mutex mutex_;
    std::vector<int> idle_;
    std::map<int, std::unique_ptr<BulkRegion>> regions_;  // by connection
    std::mutex proxiesMutex_;
    std::map<uint64_t, ProxyManager*> proxies_;
};

// The interface proxies of one remote object; their IUnknown identity.
class ProxyManager final : public RefCounted<IUnknown> {
public:
    // No reference yet: each interface handed out takes one.
    ProxyManager(std::shared_ptr<Endpoint> endpoint, uint64_t oid)
        : RefCounted(0), endpoint_(std::move(endpoint)), oid_(oid) {}
    ~ProxyManager() override {
        for (Channel* c : channels_) {
            c->frames->DestroyProxy(c->proxy);
            delete c;
        }
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        if (riid == IID_IMarshal || riid == IID_IMarshal2 || riid == IID_IStdMarshalInfo ||
            riid == IID_IExternalConnection)
            return E_NOINTERFACE;
        if (IUnknown* known = Find(riid)) {
            AddRef();
            *ppv = known;
            return S_OK;
        }
        wire::Writer request;
        request.U64(oid_);
        request.Guid(riid);
        MessageBuffer reply;
        HRESULT hr = endpoint_->Transact(wire::Kind::QueryInterface, request, &reply);
        if (FAILED(hr)) return hr;
        wire::Reader r(reply.data(), reply.size());
        int32_t result;
        if (!r.I32(&result)) return Invalid();
        if (FAILED(result)) return result;
        wire::ObjRef ref;
        if (!wire::ReadObjRef(r, &ref) || r.left() != 0 || ref.oid != oid_) return Invalid();
        ++remoteRefs_;
        return Attach(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE Release() override;

    // Makes (or finds) the proxy of an interface and hands out one reference to it.
    HRESULT Attach(REFIID iid, void** ppv) {
        *ppv = nullptr;
        if (iid == IID_IUnknown) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (Channel* c : channels_) {
            if (c->iid == iid) {
                AddRef();
                *ppv = c->proxy;
                return S_OK;
            }
        }
        auto* channel = new Channel(this, iid);
        channel->frames = FindInterfaceFrames(iid);
        if (channel->frames == nullptr ||
            FAILED(oleauto::FindInterfaceDescription(iid, &channel->library, &channel->desc)) ||
            (channel->proxy = channel->frames->CreateProxy(channel)) == nullptr) {
            delete channel;
            return E_NOINTERFACE;
        }
        channels_.push_back(channel);
        AddRef();
        *ppv = channel->proxy;
        return S_OK;
    }

    void CountRemoteRef() { ++remoteRefs_; }
    uint64_t oid() const { return oid_; }

private:
    struct Channel final : ProxyChannel {
        Channel(ProxyManager* m, REFIID i) : manager(m), iid(i) {}
        virtual ~Channel() = default;
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return manager->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return manager->AddRef(); }
        ULONG Release() override { return manager->Release(); }
        HRESULT Call(unsigned slot, void** frame) override { return manager->Call(*this, slot, frame); }

        ProxyManager* manager;
        IID iid;
        const InterfaceFrames* frames = nullptr;
        std::shared_ptr<const Library> library;
        const InterfaceDesc* desc = nullptr;
        IUnknown* proxy = nullptr;
    };

    IUnknown* Find(REFIID iid) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Channel* c : channels_) {
            if (c->iid == iid) return c->proxy;
        }
        return nullptr;
    }

    HRESULT Invalid() {
        endpoint_->DropAll();
        return RPC_E_INVALID_DATA;
    }

    HRESULT Call(const Channel& channel, unsigned slot, void** frame) {
        const oleauto::MethodDesc* method = channel.desc->Method(slot);
        if (method == nullptr) return RPC_E_INVALIDMETHOD;
        wire::Writer request;
        request.U64(oid_);
        request.Guid(channel.iid);
        request.U32(slot);
        HRESULT hr = wire::EncodeInputs(*method, frame, request);
        if (FAILED(hr)) return hr;
        // Kept from call to call: a reply with arrays would otherwise take fresh pages each time.
        thread_local MessageBuffer reply;
        hr = endpoint_->Transact(wire::Kind::Call, request, &reply);
        if (FAILED(hr)) return hr;
        wire::Reader r(reply.data(), reply.size());
        int32_t result;
        uint8_t hasOutputs;
        if (!r.I32(&result) || !r.U8(&hasOutputs) || hasOutputs > 1) return Invalid();
        if (hasOutputs == 0) return r.left() == 0 ? static_cast<HRESULT>(result) : Invalid();
        hr = wire::DecodeOutputs(*method, channel.library, r, frame);
        if (hr == RPC_E_INVALID_DATA) return Invalid();
        return FAILED(hr) ? hr : static_cast<HRESULT>(result);
    }

    std::shared_ptr<Endpoint> endpoint_;
    const uint64_t oid_;
    std::atomic<uint64_t> remoteRefs_{0};
    std::mutex mutex_;
    std::vector<Channel*> channels_;
};

ULONG ProxyManager::Release() {
    ULONG n;
    {
        // Under the endpoint's proxy lock, so that an object reference arriving for this
        // object either finds the manager alive or makes a new one.
        std::lock_guard<std::mutex> lock(endpoint_->proxies_mutex());
        n = DropReference();
        if (n == 0) endpoint_->proxies().erase(oid_);
    }
    if (n != 0) return n;
    if (!endpoint_->dead() && remoteRefs_ > 0) {
        wire::Writer request;
        request.U64(oid_);
        request.U32(static_cast<uint32_t>(std::min<uint64_t>(remoteRefs_, 0xFFFFFFFFu)));
        MessageBuffer reply;
        endpoint_->Transact(wire::Kind::Release, request, &reply);
    }
    // The last object of a server gone: its idle connections (and their shared memory)
    // need not wait for a next call, which usually goes to another server process.
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(endpoint_->proxies_mutex());
        last = endpoint_->proxies().empty();
    }
    if (last) endpoint_->DropAll();
    delete this;
    return 0;
}

// Turns an object reference received from an endpoint into an interface pointer.
HRESULT Unmarshal(const std::shared_ptr<Endpoint>& endpoint, const wire::ObjRef& ref, void** ppv) {
    ProxyManager* manager;
    {
        std::lock_guard<std::mutex> lock(endpoint->proxies_mutex());
        auto it = endpoint->proxies().find(ref.oid);
        if (it != endpoint->proxies().end()) {
            manager = it->second;
        } else {
            manager = new ProxyManager(endpoint, ref.oid);
            endpoint->proxies()[ref.oid] = manager;
        }
        manager->CountRemoteRef();
        manager->AddRef();  // held until Attach has given out its own
    }
    const HRESULT hr = manager->Attach(ref.iid, ppv);
    manager->Release();
    return hr;
}

// ---- Endpoints ------------------------------------------------------------------------------------

std::mutex& EndpointsMutex() {
    static std::mutex m;
    return m;
}
std::map<pid_t, std::shared_ptr<Endpoint>>& Endpoints() {
    static auto* table = new std::map<pid_t, std::shared_ptr<Endpoint>>;
    return *table;
}

std::shared_ptr<Endpoint> EndpointOf(const std::string& dir, pid_t pid) {
    std::lock_guard<std::mutex> lock(EndpointsMutex());
    auto& slot = Endpoints()[pid];
    if (!slot || slot->dead()) slot = std::make_shared<Endpoint>(pid, SocketPath(dir, pid));
    return slot;
}

// ---- Activation -----------------------------------------------------------------------------------

pid_t ReadClassEntry(const std::string& dir, REFCLSID clsid) {
    const int fd = ::open(ClassEntryPath(dir, clsid).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

void RemoveStaleEntry(const std::string& dir, REFCLSID clsid, pid_t pid) {
    if (ReadClassEntry(dir, clsid) == pid) ::unlink(ClassEntryPath(dir, clsid).c_str());
}

// Asks the server named by the class entry for an object.  S_FALSE: no server to ask
// (none published, gone, or shutting down).
HRESULT ActivateAt(const std::string& dir, REFCLSID clsid, REFIID iid, void** ppv) {
    const pid_t pid = ReadClassEntry(dir, clsid);
    if (pid == 0) return S_FALSE;
    std::shared_ptr<Endpoint> endpoint = EndpointOf(dir, pid);
    wire::Writer request;
    request.Guid(clsid);
    request.Guid(iid);
    MessageBuffer reply;
    HRESULT hr = endpoint->Transact(wire::Kind::Activate, request, &reply);
    if (FAILED(hr)) {
        RemoveStaleEntry(dir, clsid, pid);
        return S_FALSE;
    }
    wire::Reader r(reply.data(), reply.size());
    int32_t result;
    if (!r.I32(&result)) return RPC_E_INVALID_DATA;
    if (result == CO_E_SERVER_STOPPING || result == REGDB_E_CLASSNOTREG) return S_FALSE;
    if (FAILED(result)) return result;
    wire::ObjRef ref;
    if (!wire::ReadObjRef(r, &ref) || r.left() != 0) return RPC_E_INVALID_DATA;
    return Unmarshal(endpoint, ref, ppv);
}

// The program and arguments of HKCR\CLSID\{clsid}\LocalServer32.
bool ReadLocalServer(REFCLSID clsid, std::vector<std::string>* argv, LSTATUS* status) {
    HKEY key;
    const std::string name = "CLSID\\" + zwin::text::GuidToString(clsid) + "\\LocalServer32";
    *status = RegOpenKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (*status != ERROR_SUCCESS) return false;
    auto read = [&](const char* value, std::string* out) {
        char buffer[4096];
        DWORD size = sizeof buffer - 1;
        DWORD type = 0;
        if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        buffer[size] = '\0';
        *out = buffer;
        return true;
    };
    std::string commandLine, executable;
    const bool haveLine = read(nullptr, &commandLine);
    const bool haveExecutable = read("ServerExecutable", &executable);
    RegCloseKey(key);
    if (!haveLine && !haveExecutable) return false;
    // Words of the command line: double quotes group, nothing else is interpreted.
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    if (haveExecutable && !executable.empty()) {
        if (words.empty())
            words.push_back(executable);
        else
            words[0] = executable;
    }
    if (words.empty() || words[0].empty()) return false;
    *argv = std::move(words);
    argv->push_back("-Embedding");
    return true;
}

struct Launch {
    pid_t pid = 0;
    std::shared_ptr<std::atomic<bool>> exited;
};

// The file that receives an activated server's standard output and error: opened for
// appending, never through a symlink, and only a regular file of this user (-1: none, the
// server then writes into /dev/null).  The default file is moved aside to "<name>.old"
// once it has grown past kServerOutputLimit, so that it stays bounded over many runs.
constexpr off_t kServerOutputLimit = 8 << 20;

int OpenServerOutput(const std::string& dir, const std::string& program) {
    std::string path = ServerOutputPath(dir, program);
    if (path.empty()) return -1;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size > kServerOutputLimit) {
        ::close(fd);
        ::rename(path.c_str(), (path + ".old").c_str());
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts the server program (no shell) and reaps it in the background.  Like a Windows
// local server, it keeps nothing of the client's console: standard input is /dev/null,
// standard output and error go to the server output file, and it runs in a session of its
// own, so that a terminal's Ctrl-C or hang-up meant for the client does not end a server
// that other clients may be using.
bool StartServer(const std::vector<std::string>& words, const std::string& dir, Launch* launch) {
    if (::access(words[0].c_str(), X_OK) != 0) return false;
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const int output = OpenServerOutput(dir, words[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, words[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (output >= 0) ::close(output);
    if (failed != 0) return false;
    launch->pid = pid;
    launch->exited = std::make_shared<std::atomic<bool>>(false);
    std::thread([pid, exited = launch->exited] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *exited = true;
    }).detach();
    return true;
}

class ActivationLock {
public:
    ActivationLock(const std::string& dir, REFCLSID clsid, std::chrono::steady_clock::time_point deadline) {
        fd_ = ::open((ClassEntryPath(dir, clsid) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            ::usleep(2000);
        }
    }
    ~ActivationLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ActivationLock(const ActivationLock&) = delete;
    ActivationLock& operator=(const ActivationLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// An interface that cannot be marshaled is refused before a server is started for it: a
// server started for nobody would never see its lock count return to zero.
bool CanMarshal(REFIID iid) {
    if (iid == IID_IUnknown) return true;
    std::shared_ptr<const zwin::oleauto::Library> library;
    const zwin::oleauto::InterfaceDesc* desc = nullptr;
    return zwin::com::FindInterfaceFrames(iid) != nullptr &&
           SUCCEEDED(zwin::oleauto::FindInterfaceDescription(iid, &library, &desc));
}

HRESULT ActivateLocalServer(REFCLSID clsid, REFIID iid, void** ppv) {
    std::vector<std::string> argv;
    // The class comes first, as on Windows: an unregistered class is REGDB_E_CLASSNOTREG
    // whatever the interface.
    LSTATUS registry = ERROR_SUCCESS;
    if (!ReadLocalServer(clsid, &argv, &registry)) {
        // A registry that is refused (not this user's) or stays locked is no missing class.
        if (registry == ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
        if (registry == ERROR_LOCK_VIOLATION) return REGDB_E_READREGDB;
        return REGDB_E_CLASSNOTREG;
    }
    if (!CanMarshal(iid)) return E_NOINTERFACE;
    const std::string dir = EndpointDirectory();
    if (!PrepareEndpointDirectory(dir)) return E_ACCESSDENIED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ActivationTimeoutMs());
    ActivationLock lock(dir, clsid, deadline);
    if (!lock.ok()) return CO_E_SERVER_EXEC_FAILURE;
    HRESULT hr = ActivateAt(dir, clsid, iid, ppv);
    if (hr != S_FALSE) return hr;
    Launch launch;
    if (!StartServer(argv, dir, &launch)) return CO_E_SERVER_EXEC_FAILURE;
    for (;;) {
        if (ReadClassEntry(dir, clsid) == launch.pid) {
            hr = ActivateAt(dir, clsid, iid, ppv);
            if (hr != S_FALSE) return hr;
        }
        if (*launch.exited || std::chrono::steady_clock::now() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
        ::usleep(2000);
    }
}

}  // namespace
}  // namespace zwin::com::rpc

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (!zwin::ThreadInApartment()) return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & CLSCTX_ALL)) return E_INVALIDARG;
    // A class object registered in this process serves directly.
    if (IUnknown* object = zwin::com::rpc::FindLocalClassObject(rclsid, dwClsContext)) {
        IClassFactory* factory = nullptr;
        HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
        object->Release();
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(nullptr, riid, ppv);
        factory->Release();
        return hr;
    }
    if (!(dwClsContext & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    return zwin::com::rpc::ActivateLocalServer(rclsid, riid, ppv);
}
