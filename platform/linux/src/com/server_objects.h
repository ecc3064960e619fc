// The exported objects of a server process: their stubs and the clients' remote references.
// Design: server.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "com/rpc.h"

namespace zwin::com::rpc {

// Owns the stubs (one per exported object, keyed by its IUnknown) and the sessions (one
// per client process: its open connections and the remote references it holds).  Its
// mutex is the innermost of the server's: it is taken last and never held while an object
// is called.
class ObjectTable {
public:
    // Exports an object for a client: one more remote reference of that client.
    HRESULT Export(pid_t client, IUnknown* pointer, REFIID iid, wire::ObjRef* ref);
    HRESULT RemoteQueryInterface(pid_t client, uint64_t oid, REFIID iid, wire::ObjRef* ref);
    void RemoteRelease(pid_t client, uint64_t oid, uint64_t count);
    // The reply may refer to the frame's arrays: *frame keeps them until it is sent.
    void Call(pid_t client, wire::Reader& request, wire::Writer& reply, std::unique_ptr<wire::StubFrame>* frame);
    // CoDisconnectObject.
    HRESULT Disconnect(IUnknown* object);

    // A connection of the client opened or closed.  Called with the listener's mutex held,
    // so that its connection table and these counts change together.  ConnectionClosed is
    // true when it was the client's last: the caller then ends its session, without the
    // listener's mutex.
    void ConnectionOpened(pid_t client);
    bool ConnectionClosed(pid_t client);
    // Gives back every remote reference of a client that has no connection left.
    void EndSession(pid_t client);

private:
    struct InterfaceStub {
        IID iid{};
        void* pointer = nullptr;  // not counted: the stub's one reference keeps the object
        const InterfaceFrames* frames = nullptr;
        std::shared_ptr<const oleauto::Library> library;
        const oleauto::InterfaceDesc* desc = nullptr;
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
    std::map<uint64_t, Stub> stubs_;
    std::map<IUnknown*, uint64_t> byIdentity_;
    uint64_t nextOid_ = 1;
    std::map<pid_t, Session> sessions_;
};

}  // namespace zwin::com::rpc
