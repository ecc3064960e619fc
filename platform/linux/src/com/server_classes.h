// The class objects of a server process and its process reference count.  Design: server.cpp.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "com/rpc.h"

namespace zwin::com::rpc {

class ObjectTable;

// Owns the registrations of CoRegisterClassObject (each holds one reference on its class
// object), the server process count and whether the classes are suspended.  It does not
// publish classes itself: its callers publish or withdraw the class entries it names, after
// its mutex is released.  Activation makes an object through a class object and hands it to
// the object table for export.
class ClassTable {
public:
    explicit ClassTable(ObjectTable& objects) : objects_(objects) {}

    // Adds a registration (with a reference on the object) and returns its cookie.
    // *publish: whether a local server class is to be published now (it is not suspended).
    DWORD Register(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, bool* publish);
    struct Revoked {
        CLSID clsid{};
        IUnknown* object = nullptr;  // the registration's reference, for the caller to drop
        bool unpublish = false;      // the last local server registration of its class went
    };
    // False when the cookie is not a registration's.
    bool Revoke(DWORD cookie, Revoked* gone);
    // Both return the classes registered for local servers, whose entries are to be
    // withdrawn or published.
    std::vector<CLSID> Suspend();
    std::vector<CLSID> Resume();
    ULONG AddRefProcess();
    ULONG ReleaseProcess();
    // A class object for the context, or null while suspended; the caller owns the reference.
    IUnknown* LocalClassObject(REFCLSID clsid, DWORD context);

    // A client's activation request: an object of the class, exported for it.
    HRESULT Activate(pid_t client, REFCLSID clsid, REFIID iid, wire::ObjRef* ref);

private:
    struct Registration {
        DWORD cookie = 0;
        CLSID clsid{};
        IUnknown* object = nullptr;  // one reference
        DWORD context = 0;
        DWORD flags = 0;
        bool used = false;  // REGCLS_SINGLEUSE: served once
    };

    // With the mutex held: the classes registered for local servers.
    std::vector<CLSID> LocalServerClasses() const;

    ObjectTable& objects_;
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    DWORD nextCookie_ = 1;
    ULONG processRefs_ = 0;
    bool suspended_ = false;
};

}  // namespace zwin::com::rpc
