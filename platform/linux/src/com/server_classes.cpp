// Class objects, the server process count and activation.  Design: server.cpp.
#include "com/server_classes.h"

#include <algorithm>

#include "com/server_objects.h"

namespace zwin::com::rpc {

using oleauto::InterfaceDesc;
using oleauto::Library;

// Takes the table's own reference on the class object before the lock, and hands back through
// publish whether the caller should write a class entry now. Registration happens before that
// entry exists, so a client that finds the entry also finds the class here.
DWORD ClassTable::Register(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, bool* publish) {
    const bool suspendedAtStart = (flags & REGCLS_SUSPENDED) != 0;
    object->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    Registration r;
    r.cookie = nextCookie_++;
    r.clsid = clsid;
    r.object = object;
    r.context = context;
    // LocalClassObject compares the stored flags for equality with REGCLS_SINGLEUSE, which is 0,
    // so the suspended bit must go: REGCLS_SINGLEUSE | REGCLS_SUSPENDED is 4 and is stored as 0.
    r.flags = flags & ~static_cast<DWORD>(REGCLS_SUSPENDED);
    registrations_.push_back(r);
    // Suspension is one state for the whole table, so this also holds back classes registered
    // earlier, until Resume.
    if (suspendedAtStart) suspended_ = true;
    *publish = (context & CLSCTX_LOCAL_SERVER) && !suspended_;
    return r.cookie;
}

// The table's reference passes to the caller in gone->object; Server::Revoke releases it once the
// mutex is free, since that release may run the object's destructor.
bool ClassTable::Revoke(DWORD cookie, Revoked* gone) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const Registration& r) { return r.cookie == cookie; });
    if (cookie == 0 || it == registrations_.end()) return false;
    const Registration r = *it;
    registrations_.erase(it);
    // The class entry is shared by all registrations of a CLSID: with two local server cookies for
    // one class, revoking the first leaves the entry and revoking the second withdraws it.
    bool stillServed = false;
    for (const Registration& other : registrations_) {
        if (other.clsid == r.clsid && (other.context & CLSCTX_LOCAL_SERVER)) stillServed = true;
    }
    gone->clsid = r.clsid;
    gone->object = r.object;
    gone->unpublish = (r.context & CLSCTX_LOCAL_SERVER) && !stillServed;
    return true;
}

// Takes no lock, because Suspend and Resume call it with mutex_ held. A class registered twice is
// listed twice.
std::vector<CLSID> ClassTable::LocalServerClasses() const {
    std::vector<CLSID> classes;
    for (const Registration& r : registrations_) {
        if (r.context & CLSCTX_LOCAL_SERVER) classes.push_back(r.clsid);
    }
    return classes;
}

std::vector<CLSID> ClassTable::Suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = true;
    return LocalServerClasses();
}

std::vector<CLSID> ClassTable::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = false;
    return LocalServerClasses();
}

ULONG ClassTable::AddRefProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++processRefs_;
}

ULONG ClassTable::ReleaseProcess() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count stops at zero, as an unsigned value would otherwise wrap round; a surplus release
    // returns 0 again.
    if (processRefs_ > 0) --processRefs_;
    return processRefs_;
}

IUnknown* ClassTable::LocalClassObject(REFCLSID clsid, DWORD context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_) return nullptr;
    for (Registration& r : registrations_) {
        if (r.clsid == clsid && (r.context & context) && !r.used) {
            if (r.flags == REGCLS_SINGLEUSE) r.used = true;
            // The caller's reference is taken under the lock, so a concurrent Revoke cannot drop
            // the last one first.
            r.object->AddRef();
            return r.object;
        }
    }
    return nullptr;
}

HRESULT ClassTable::Activate(pid_t client, REFCLSID clsid, REFIID iid, wire::ObjRef* ref) {
    {
        // The scope ends before LocalClassObject, which locks the same non-recursive mutex.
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
    hr = objects_.Export(client, pointer, iid, ref);
    pointer->Release();  // the stub keeps the object
    return hr;
}

}  // namespace zwin::com::rpc
