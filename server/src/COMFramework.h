// The small COM object framework of the server: a base for served objects, a base for
// class objects, object factories and class records.  Every lifetime is tied to the
// server lock of COMServer (Lock/Unlock), which ends the process when it drops to zero.
#pragma once

#include <new>
#include <string>

#include "platform/win32.h"

namespace zantrel_server {

class COMServer;

// The interfaces' destructors are not virtual (in the Windows headers they are public, too):
// objects end through Release, and the framework deletes them through its own classes,
// whose destructors are virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Base of served objects.  The reference count starts at 0; an object with a parent holds
// exactly one server lock.  A strong external connection counts in the reference count.
class ICOMObjectType : public IExternalConnection {
public:
    ICOMObjectType();
    ICOMObjectType(const ICOMObjectType&) = delete;
    ICOMObjectType& operator=(const ICOMObjectType&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) override;
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved, BOOL lastReleaseCloses) override;
    virtual ~ICOMObjectType();
    // Gives up the lock of the old parent (if any) and takes one of the new (if any).
    virtual void SetParent(COMServer* parent);

protected:
    LONG volatile refCount_;
    COMServer* parent_;
};

class ICOMObjectFactory;

// Base of class objects: IClassFactory first, IExternalConnection second.  The class
// object is owned by its class record and not reference counted.
class ICOMClassType : public IClassFactory, public IExternalConnection {
public:
    ICOMClassType();
    ICOMClassType(const ICOMClassType&) = delete;
    ICOMClassType& operator=(const ICOMClassType&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
    virtual ~ICOMClassType();
    virtual void SetParent(COMServer* parent);
    virtual void SetFactory(ICOMObjectFactory* factory);

    DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) override;
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved, BOOL lastReleaseCloses) override;

    // The two interface pointers, as COM sees them.
    IClassFactory* ClassFactoryInterface() { return static_cast<IClassFactory*>(this); }
    IExternalConnection* ExternalConnectionInterface() { return static_cast<IExternalConnection*>(this); }
    // The lock count held through LockServer and strong connections.
    LONG LockCount() const { return lockCount_; }

private:
    LONG volatile lockCount_;
    COMServer* parent_;
    ICOMObjectFactory* factory_;
};

// The system's class object class.
class COMCls_ZantrelServer : public ICOMClassType {};

#pragma GCC diagnostic pop

// The end of every QueryInterface of the framework and its served classes: with an
// interface found, takes a reference through it, hands it out and traces `successLine`;
// without one, clears *ppv, traces "-> no interface" and refuses with E_NOINTERFACE.
HRESULT HandOutInterface(IUnknown* found, void** ppv, const std::string& successLine);

// Makes new served objects.  Never deleted through this base.
class ICOMObjectFactory {
public:
    virtual ICOMObjectType* Create() = 0;

protected:
    ~ICOMObjectFactory() = default;
};

template <typename T>
class COMObjectFactory final : public ICOMObjectFactory {
public:
    ICOMObjectType* Create() override { return new (std::nothrow) T(); }
};

// Binds a descriptive name, a class ID, a class object and its factory.
class ICOMClassRecord {
public:
    virtual ~ICOMClassRecord() = default;
    virtual std::string GetName() const = 0;
    virtual const CLSID* GetClassID() const = 0;
    virtual ICOMClassType* GetClassObject() = 0;
};

template <typename C, typename T>
class COMClassRecord final : public ICOMClassRecord {
public:
    COMClassRecord(const std::string& name, const CLSID* classId)
        : name_(name), classId_(classId), classObject_(nullptr), factory_(nullptr) {
        factory_ = new COMObjectFactory<T>();
        classObject_ = new C();
        classObject_->SetFactory(factory_);
    }
    COMClassRecord(const COMClassRecord&) = delete;
    COMClassRecord& operator=(const COMClassRecord&) = delete;
    ~COMClassRecord() override {
        delete static_cast<ICOMClassType*>(classObject_);
        delete factory_;
    }

    std::string GetName() const override { return name_; }
    const CLSID* GetClassID() const override { return classId_; }
    ICOMClassType* GetClassObject() override { return classObject_; }

private:
    std::string name_;
    const CLSID* classId_;
    C* classObject_;
    COMObjectFactory<T>* factory_;
};

}  // namespace zantrel_server
