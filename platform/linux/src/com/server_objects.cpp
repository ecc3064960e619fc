// Exported objects: stubs, their lifetimes, the clients' remote references and calls.
// Design: server.cpp.
#include "com/server_objects.h"

#include <algorithm>

namespace zwin::com::rpc {

using oleauto::InterfaceDesc;
using oleauto::Library;

// Adds one remote reference for the client to the object's stub, making the stub on first export.
// The object is looked up by its IUnknown pointer, which COM requires to be the same through
// whichever interface it is asked for, so exports through different interfaces share one oid.
// Calls into the object are made with the mutex free, since it may call back into this table.
HRESULT ObjectTable::Export(pid_t client, IUnknown* pointer, REFIID iid, wire::ObjRef* ref) {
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
    // A call needs both the description, to decode its arguments, and the frames, to invoke the
    // method. IUnknown has neither looked up here.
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
        // A stub being disconnected is not revived: the object gets a new oid. If oid 7 is waiting
        // for its calls to end and 8 is next, byIdentity_ moves to 8 while stub 7 stays until its
        // last call finishes.
        if (existing != stubs_.end() && !existing->second.disconnecting) {
            stub = &existing->second;
        } else {
            const uint64_t oid = nextOid_++;
            stub = &stubs_[oid];
            stub->oid = oid;
            stub->identity = identity;
            // A fresh stub keeps the reference that QueryInterface returned in identity.
            byIdentity_[identity] = oid;
            fresh = true;
        }
        bool known = false;
        for (const InterfaceStub& s : stub->interfaces) known = known || s.iid == iid;
        if (!known) stub->interfaces.push_back(itf);
        // The stub's total and the client's own count rise together. With clients holding 2 and 1,
        // remoteRefs is 3.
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
        // The mutex was free during the calls above, so the stub is looked up again; it may have
        // been disconnected meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(ref->oid);
        if (it != stubs_.end()) it->second.connection = connection;
    }
    return S_OK;
}

// The client must already hold a reference on the oid; knowing the number of another client's
// object is not enough. Success gives it one more reference, added by Export.
HRESULT ObjectTable::RemoteQueryInterface(pid_t client, uint64_t oid, REFIID iid, wire::ObjRef* ref) {
    IUnknown* identity = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        const Session& session = sessions_[client];
        if (it == stubs_.end() || session.refs.count(oid) == 0) return RPC_E_DISCONNECTED;
        if (it->second.disconnecting) return CO_E_OBJNOTCONNECTED;
        identity = it->second.identity;
        // Counted as a call, so that a disconnect on another thread leaves the identity reference
        // in place until FinishCall.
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

// With the mutex held. The minimum keeps the unsigned count from wrapping below zero; true means
// that no client holds the object any more.
bool ObjectTable::DropRemoteRefs(Stub& stub, uint64_t count) {
    stub.remoteRefs -= std::min(stub.remoteRefs, count);
    return stub.remoteRefs == 0;
}

void ObjectTable::RemoteRelease(pid_t client, uint64_t oid, uint64_t count) {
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
        // The references are dropped before the disconnecting test. If a client holding 2 of 3
        // references gives back 5, count becomes 2, remoteRefs 1, and last stays false.
        last = DropRemoteRefs(it->second, count) && !it->second.disconnecting;
    }
    if (last) LastRemoteReleaseGone(oid);
}

// Gives back what a client still held once its connections are gone. The oids are collected first
// and handled after the lock, because LastRemoteReleaseGone takes the mutex itself.
void ObjectTable::EndSession(pid_t client) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto session = sessions_.find(client);
        // The listener calls this after releasing its own mutex, so the client may have connected
        // again by now; its references then stay.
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

// Runs without the mutex held, because ReleaseConnection may re-enter the table through Disconnect
// and std::mutex is not recursive.
void ObjectTable::LastRemoteReleaseGone(uint64_t oid) {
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
        // All conditions are tested afresh: during ReleaseConnection the object may have
        // disconnected itself, or a new export may have raised remoteRefs above zero.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubs_.find(oid);
        if (it != stubs_.end() && !it->second.disconnecting && it->second.remoteRefs == 0)
            drop = BeginDisconnect(it->second);
    }
    if (drop != nullptr) drop->Release();
}

// With the mutex held. Returns the identity reference for the caller to release after unlocking,
// or null while calls are in flight, when the last FinishCall releases it instead.
IUnknown* ObjectTable::BeginDisconnect(Stub& stub) {
    stub.disconnecting = true;
    for (auto& [pid, session] : sessions_) session.refs.erase(stub.oid);
    stub.remoteRefs = 0;
    if (stub.inFlight > 0) return nullptr;
    // Copied first, since Forget erases the stub that the parameter refers to.
    IUnknown* identity = stub.identity;
    Forget(stub.oid);
    return identity;
}

// Ends what an inFlight increment began. If a disconnect comes during two calls, the first to
// finish takes the count from 2 to 1 and the second removes the stub and releases the object.
void ObjectTable::FinishCall(uint64_t oid) {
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

// With the mutex held. It drops no reference, so callers copy identity beforehand.
void ObjectTable::Forget(uint64_t oid) {
    auto it = stubs_.find(oid);
    if (it == stubs_.end()) return;
    auto id = byIdentity_.find(it->second.identity);
    // The same object may have been exported again under a newer oid, whose entry must survive.
    if (id != byIdentity_.end() && id->second == oid) byIdentity_.erase(id);
    stubs_.erase(it);
}

// Accepts the identity, the external connection or an exported interface pointer. An object that
// was not exported, or is already disconnecting, also gives S_OK.
HRESULT ObjectTable::Disconnect(IUnknown* object) {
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

// A reply starts with an HRESULT and a byte: 1 when the method returned and its outputs follow, 0
// when there are none. The frame is handed to the caller because the reply refers to its arrays
// until it is sent.
void ObjectTable::Call(pid_t client, wire::Reader& request, wire::Writer& reply,
                       std::unique_ptr<wire::StubFrame>* frame) {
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
                // Copied because another export may grow the interfaces vector once the mutex is
                // free.
                itf = *s;
                // From here each way out must call FinishCall once, or the stub could never be
                // removed after a disconnect.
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
    // A failure returned by the method itself is also followed by 1 and its outputs.
    reply.I32(hr);
    reply.U8(1);
    (*frame)->EncodeOutputs(reply);
    FinishCall(oid);
    // The method has already run, so its effects stand although the client gets E_OUTOFMEMORY.
    if (reply.size() > wire::kMaxMessage) {
        // Outputs the client would refuse to read.
        reply = wire::Writer();
        reply.I32(E_OUTOFMEMORY);
        reply.U8(0);
    }
}

// Called with the listener's mutex held, so the table must not call back into the listener under
// its own.
void ObjectTable::ConnectionOpened(pid_t client) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sessions_[client].connections;
}

// True for the client's last connection. Its references stay until the caller runs EndSession.
bool ObjectTable::ConnectionClosed(pid_t client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return --sessions_[client].connections == 0;
}

}  // namespace zwin::com::rpc
