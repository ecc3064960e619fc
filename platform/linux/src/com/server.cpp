// The server half of the Linux COM layer: class objects, the listener and its workers,
// exported objects.  Design of the layer as a whole: rpc.cpp.
//
// Parts.  A server process has one of each of three parts, every one with a mutex of its
// own:
// - ClassTable (server_classes.cpp): the registrations of CoRegisterClassObject with their
//   references on the class objects, the server process count and suspension; activation
//   (the class object makes the object, the object table exports it).
// - Listener (server_listener.cpp): the endpoint (the socket "s<pid>" and the class entries
//   in the endpoint folder), the epoll set, the connections between requests, the worker
//   threads and their receive buffers.  It decodes each request and hands it to the class
//   table (Activate) or the object table (QueryInterface, Release, Call).
// - ObjectTable (server_objects.cpp): the stubs of exported objects, keyed by identity, and
//   one session per client process: its open connections and its remote references.
// Server, below, owns the three for the process and carries out the Co* functions: it
// starts the listener for the first local server class and publishes or withdraws class
// entries as the class table's registrations and suspension change.
//
// Locking.  No mutex is held while an object is called (a class object, a factory, an
// IExternalConnection, a method) or while a class entry is written.  The only nesting is
// the listener's mutex, then the object table's: a connection that opens, closes or expires
// changes the connection table and its client's connection count together.  The session of
// a client whose last connection went ends afterwards, outside the listener's mutex, and
// only if no new connection of that client has come meanwhile.  The class table's mutex
// and the listener's buffer pool mutex are never held with another.
#include "com/rpc.h"
#include "com/server_classes.h"
#include "com/server_listener.h"
#include "com/server_objects.h"
#include "zwin/apartment.h"

namespace zwin::com::rpc {
namespace {

class Server {
public:
    static Server& Get() {
        static Server* server = new Server;  // never destroyed: worker threads may outlive main
        return *server;
    }

    HRESULT Register(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie);
    HRESULT Revoke(DWORD cookie);
    void Suspend();
    void Resume();
    ULONG AddRefProcess() { return classes_.AddRefProcess(); }
    ULONG ReleaseProcess();
    IUnknown* LocalClassObject(REFCLSID clsid, DWORD context) { return classes_.LocalClassObject(clsid, context); }
    HRESULT Disconnect(IUnknown* object) { return objects_.Disconnect(object); }

private:
    Server() = default;

    ObjectTable objects_;
    ClassTable classes_{objects_};
    Listener listener_{classes_, objects_};
};

HRESULT Server::Register(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie) {
    if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
    bool publish = false;
    *cookie = classes_.Register(clsid, object, context, flags, &publish);
    if (context & CLSCTX_LOCAL_SERVER) {
        if (!listener_.Start()) {
            Revoke(*cookie);
            *cookie = 0;
            return E_ACCESSDENIED;
        }
        if (publish) listener_.Publish(clsid);
    }
    return S_OK;
}

HRESULT Server::Revoke(DWORD cookie) {
    ClassTable::Revoked gone;
    if (!classes_.Revoke(cookie, &gone)) return E_INVALIDARG;
    if (gone.unpublish) listener_.Unpublish(gone.clsid);
    gone.object->Release();
    return S_OK;
}

void Server::Suspend() {
    for (const CLSID& c : classes_.Suspend()) listener_.Unpublish(c);
}

void Server::Resume() {
    const std::vector<CLSID> classes = classes_.Resume();
    if (!listener_.Listening()) return;
    for (const CLSID& c : classes) listener_.Publish(c);
}

ULONG Server::ReleaseProcess() {
    const ULONG n = classes_.ReleaseProcess();
    // At zero no new activation may reach this process: a client arriving now starts a
    // new server.
    if (n == 0) Suspend();
    return n;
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
