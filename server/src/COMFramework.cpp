/*
 * Implements reference counting, activation and external connections for the objects of a COM
 * local server. An activation arrives at the class object's CreateInstance, which has the factory
 * make an object, ties it to the server through SetParent and hands out the interface asked for.
 * Served objects, LockServer(TRUE) and strong connections all add to the one server lock, so the
 * process stays up while any of them remains. The class object needs its parent and factory set
 * before the first activation.
 */
#include "COMFramework.h"

#include "COMServer.h"
#include "Trace.h"

namespace zantrel_server {

namespace {

// A strong hold on an object (a strong connection, a server lock) keeps the server running:
// the server's lock and the object's own count go up and down together.
void HoldServer(COMServer* server, LONG volatile* count) {
    server->Lock();
    InterlockedIncrement(count);
}

void DropServer(COMServer* server, LONG volatile* count) {
    server->Unlock();
    InterlockedDecrement(count);
}

}  // namespace

HRESULT HandOutInterface(IUnknown* found, void** ppv, const std::string& successLine) {
    if (found == nullptr) {
        *ppv = nullptr;
        Trace("-> no interface");
        return E_NOINTERFACE;
    }
    found->AddRef();
    *ppv = found;
    Trace(successLine);
    return S_OK;
}

// ---- ICOMObjectType ------------------------------------------------------------------------

ICOMObjectType::ICOMObjectType() : refCount_(0), parent_(nullptr) {
    Trace("NEW ICOMObjectType");
    ICOMObjectType::SetParent(nullptr);
}

// Gives back the server lock that SetParent took; if it was the last one, this signals the server
// to stop.
ICOMObjectType::~ICOMObjectType() {
    Trace("DEL ICOMObjectType");
    ICOMObjectType::SetParent(nullptr);
}

ULONG ICOMObjectType::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

ULONG ICOMObjectType::Release() {
    // The value the decrement produced, not a second read of the field: once another
    // thread's Release has taken the count to 0 the object may already be gone.
    const LONG now = InterlockedDecrement(&refCount_);
    Trace("ICOMObjectType::ref-- (now ", now, ")");
    if (now == 0) delete this;
    return static_cast<ULONG>(now);
}

// The old lock goes before the new one is taken, so setting the same parent again dips the count
// by one. The caller must hold another lock meanwhile, or the dip could reach 0 and signal the
// stop.
void ICOMObjectType::SetParent(COMServer* parent) {
    Trace("ICOMObjectType::SetParent");
    if (parent_ != nullptr) parent_->Unlock();
    parent_ = parent;
    if (parent_ != nullptr) parent_->Lock();
}

DWORD ICOMObjectType::AddConnection(DWORD extconn, DWORD /*reserved*/) {
    Trace("ICOMObjectType::AddConnection");
    if ((extconn & EXTCONN_STRONG) != 0) HoldServer(parent_, &refCount_);
    return S_OK;
}

DWORD ICOMObjectType::ReleaseConnection(DWORD extconn, DWORD /*reserved*/, BOOL lastReleaseCloses) {
    Trace("ICOMObjectType::ReleaseConnection");
    if ((extconn & EXTCONN_STRONG) != 0) {
        // Not destroyed here even at 0: the disconnect below drops the stub's references,
        // and the last of those destroys the object.
        DropServer(parent_, &refCount_);
        if (lastReleaseCloses) CoDisconnectObject(static_cast<IUnknown*>(this), 0);
    }
    return S_OK;
}

// ---- ICOMClassType -------------------------------------------------------------------------

ICOMClassType::ICOMClassType() : lockCount_(0), parent_(nullptr), factory_(nullptr) {}

ICOMClassType::~ICOMClassType() = default;

// IUnknown is answered with the IClassFactory pointer whichever base the call came through. Both
// bases derive from IUnknown and COM compares objects by that pointer, so it must be the same each
// time.
HRESULT ICOMClassType::QueryInterface(REFIID riid, void** ppv) {
    Trace("ICOMClassType::QueryInterface(", GuidName(riid, true), ")");
    if (ppv == nullptr) return E_POINTER;
    IUnknown* found = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        found = ClassFactoryInterface();
    } else if (IsEqualIID(riid, IID_IExternalConnection)) {
        found = ExternalConnectionInterface();
    }
    return HandOutInterface(found, ppv, "-> ok");
}

// The class record owns this object, so the result is a fixed nonzero value and Release never
// deletes.
ULONG ICOMClassType::AddRef() {
    Trace("+++ ICOMClassType (no effect)");
    return 2;
}

ULONG ICOMClassType::Release() {
    Trace("--- ICOMClassType (no effect)");
    return 1;
}

HRESULT ICOMClassType::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    Trace("ICOMClassType::CreateInstance(", GuidName(riid, true), ")");
    if (outer != nullptr) {
        Trace("-> no aggr");
        return CLASS_E_NOAGGREGATION;
    }
    if (parent_ == nullptr) {
        Trace("    null storage pointer");
        return E_ABORT;
    }
    Trace("    entering lock");
    // This temporary lock covers both SetParent calls. Starting from 0, the count goes to 1 here,
    // 2 in the first SetParent, 1 and then 2 in the second, and 1 after the Unlock below: the
    // object's own lock remains and 0 was never reached.
    parent_->Lock();
    Trace("    creating item from factory...");
    ICOMObjectType* object = nullptr;
    if (factory_ != nullptr) {
        object = factory_->Create();
        if (object != nullptr) object->SetParent(parent_);
    }
    Trace("    ...created");
    if (object == nullptr) {
        Trace("-> no memory");
        parent_->Unlock();
        return E_OUTOFMEMORY;
    }
    Trace("    setting server pointer");
    object->SetParent(parent_);
    Trace("    leaving lock");
    parent_->Unlock();
    Trace("    add a reference");
    // A new object has count 0, so this reference keeps it alive through QueryInterface. On
    // success the count goes 1, 2, 1 and the client owns the last; on refusal it goes 1, 0 and
    // Release deletes the object, which also gives up its server lock.
    object->AddRef();
    Trace("    QI relevant interface");
    const HRESULT hr = object->QueryInterface(riid, ppv);
    Trace("    release a reference");
    object->Release();
    Trace("create instance -> ", HResultText(hr));
    return hr;
}

HRESULT ICOMClassType::LockServer(BOOL lock) {
    Trace("*** ICOMClassType::LockServer(", static_cast<LONG>(lock), ")");
    if (parent_ == nullptr) return E_ABORT;
    if (lock) {
        HoldServer(parent_, &lockCount_);
    } else {
        DropServer(parent_, &lockCount_);
    }
    return S_OK;
}

// Takes no server lock, unlike the served objects' SetParent: the class object lives as long as
// its record, and a lock held that long would keep the count from reaching 0.
void ICOMClassType::SetParent(COMServer* parent) { parent_ = parent; }

void ICOMClassType::SetFactory(ICOMObjectFactory* factory) { factory_ = factory; }

DWORD ICOMClassType::AddConnection(DWORD extconn, DWORD /*reserved*/) {
    if (parent_ == nullptr) return static_cast<DWORD>(E_ABORT);
    Trace("add connection");
    if ((extconn & EXTCONN_STRONG) != 0) HoldServer(parent_, &lockCount_);
    return S_OK;
}

DWORD ICOMClassType::ReleaseConnection(DWORD extconn, DWORD /*reserved*/, BOOL lastReleaseCloses) {
    if (parent_ == nullptr) return static_cast<DWORD>(E_ABORT);
    Trace("del connection");
    if ((extconn & EXTCONN_STRONG) != 0) {
        DropServer(parent_, &lockCount_);
        if (lastReleaseCloses) CoDisconnectObject(ExternalConnectionInterface(), 0);
    }
    return S_OK;
}

}  // namespace zantrel_server
