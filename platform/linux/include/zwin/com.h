// Linux slice of COM: IUnknown and the standard interfaces the system implements or calls,
// activation of local servers, class object registration, the server process count, GUID
// text forms and task memory.  Same names, signatures, values and documented results as
// on Windows.  Objects cross process boundaries through the platform layer's own
// transport; see platform/linux/src/com/rpc.cpp for its design.
//
// Settings (environment variables, read when used):
//   ZWIN_REGISTRY_ROOT              the registry's folder (default ~/.local/share/zwin/registry;
//                                   for the superuser with its own HOME the machine's)
//   ZWIN_MACHINE_REGISTRY_ROOT      the machine's registry, read below the user's own
//                                   (default /var/lib/zwin/registry)
//   ZWIN_COM_ENDPOINT_DIR           the per-user folder of server sockets, mode 0700
//                                   (default $XDG_RUNTIME_DIR/zwin-com, else /tmp/zwin-com-<uid>)
//   ZWIN_COM_ACTIVATION_TIMEOUT_MS  how long activation waits for a started server (60000)
//   ZWIN_COM_SERVER_OUTPUT          where a server started by activation writes its standard
//                                   output and error (default <program name>.log in the
//                                   endpoint folder; "none": nowhere)
//   ZWIN_COM_IDLE_TIMEOUT_MS        how long a server keeps a connection that has sent no
//                                   request yet (20000)
//   ZWIN_COM_MAPPING_BUDGET_MIB     how much address space a server maps for the shared
//                                   memory of its connections (512 in a 32-bit server);
//                                   beyond it, it reads that memory with pread
#pragma once

#include "zwin/types.h"

// ---- HRESULTs used by the COM layer that the base header does not carry ------------------
#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ZWIN_HR(0x800401F3)
#endif
#ifndef CO_E_SERVER_STOPPING
#define CO_E_SERVER_STOPPING ZWIN_HR(0x80080008)
#endif
#ifndef REGDB_E_IIDNOTREG
#define REGDB_E_IIDNOTREG ZWIN_HR(0x80040155)
#endif
#ifndef RPC_E_SERVERFAULT
#define RPC_E_SERVERFAULT ZWIN_HR(0x80010105)
#endif
#ifndef RPC_E_TIMEOUT
#define RPC_E_TIMEOUT ZWIN_HR(0x8001011F)
#endif
#ifndef CO_E_APPNOTFOUND
#define CO_E_APPNOTFOUND ZWIN_HR(0x800401F5)
#endif

// ---- Interfaces --------------------------------------------------------------------------
// Interfaces are abstract classes whose virtual functions are the vtable slots, in order.
// Their destructors are protected and not virtual: a COM object ends through Release only.
#define interface struct
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define PURE = 0

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;

// External connections: the stub of a marshaled object tells the object about its remote
// clients.  AddConnection(EXTCONN_STRONG, 0) when the object is first marshaled;
// ReleaseConnection(EXTCONN_STRONG, 0, TRUE) when the last remote reference goes.
enum EXTCONN {
    EXTCONN_STRONG = 0x0001,
    EXTCONN_WEAK = 0x0002,
    EXTCONN_CALLABLE = 0x0004,
};

struct IExternalConnection : public IUnknown {
    virtual DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) = 0;
    virtual DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved, BOOL fLastReleaseCloses) = 0;

protected:
    ~IExternalConnection() = default;
};

// Standard interface identifiers, with Windows' values.
extern "C" const IID IID_IUnknown;             // {00000000-0000-0000-C000-000000000046}
extern "C" const IID IID_IClassFactory;        // {00000001-0000-0000-C000-000000000046}
extern "C" const IID IID_IMarshal;             // {00000003-0000-0000-C000-000000000046}
extern "C" const IID IID_IStdMarshalInfo;      // {00000018-0000-0000-C000-000000000046}
extern "C" const IID IID_IExternalConnection;  // {00000019-0000-0000-C000-000000000046}
extern "C" const IID IID_IMarshal2;            // {000001CF-0000-0000-C000-000000000046}
extern "C" const IID IID_IRecordInfo;          // {0000002F-0000-0000-C000-000000000046}
extern "C" const IID IID_IDispatch;            // {00020400-0000-0000-C000-000000000046}
extern "C" const IID IID_ITypeInfo;            // {00020401-0000-0000-C000-000000000046}
extern "C" const IID IID_ITypeLib;             // {00020402-0000-0000-C000-000000000046}
// The type-library marshaler, registered as ProxyStubClsid32 of automation interfaces.
extern "C" const CLSID CLSID_PSOAInterface;  // {00020424-0000-0000-C000-000000000046}
extern "C" const GUID GUID_NULL;
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// ---- Activation --------------------------------------------------------------------------
enum CLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_INPROC_SERVER16 = 0x8,
    CLSCTX_REMOTE_SERVER = 0x10,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum REGCLS {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

// Creates an object of a class.  CLSCTX_INPROC_SERVER finds a class object registered in
// this process.  CLSCTX_LOCAL_SERVER reads HKCR\CLSID\{clsid}\LocalServer32, connects to a
// running server of the class or starts the registered program with "-Embedding" and waits
// (ZWIN_COM_ACTIVATION_TIMEOUT_MS, default 60000) for it to register its class object.
// Results: S_OK; REGDB_E_CLASSNOTREG (no registration), CO_E_SERVER_EXEC_FAILURE (the
// server could not start or did not register in time), CO_E_NOTINITIALIZED (the thread is
// in no apartment), CLASS_E_NOAGGREGATION, E_NOINTERFACE (no such interface, or no
// marshaling registered for it), E_INVALIDARG, E_POINTER, or the class object's result.
STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// Makes a class object available to activation requests.  The cookie is never 0.
STDAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister);
// An unknown or already revoked cookie gives E_INVALIDARG.
STDAPI CoRevokeClassObject(DWORD dwRegister);
STDAPI CoSuspendClassObjects();
STDAPI CoResumeClassObjects();

// The per-process server count.  When a release brings it to 0 the class objects are
// suspended, so that a new activation request starts a new server process.
STDAPI_(ULONG) CoAddRefServerProcess();
STDAPI_(ULONG) CoReleaseServerProcess();

// Cuts every remote connection of an object: its stub drops the references it holds;
// clients then see RPC_E_DISCONNECTED.
STDAPI CoDisconnectObject(LPUNKNOWN pUnk, DWORD dwReserved);

// ---- GUID text forms ---------------------------------------------------------------------
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; StringFromCLSID allocates with
// CoTaskMemAlloc, StringFromGUID2 returns the characters written with the NUL (39) or 0.
STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
STDAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
STDAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
STDAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

// ---- Task memory -------------------------------------------------------------------------
STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
STDAPI_(void) CoTaskMemFree(LPVOID pv);

// ---- Call frames of marshaled interfaces -------------------------------------------------
// The COM layer marshals calls by the registered type library of an interface.  What the
// C++ compiler knows and the type library does not, how the arguments of one vtable slot
// lie in a call, comes from adapters that interface/tools/zantrel_tlbgen.py generates from
// the same IDL.  A frame is an array of pointers, one per parameter in order, each pointing
// at the argument as the method receives it (a LONG, a BSTR, a SAFEARRAY*, a LONG*, ...).
namespace zwin::com {

// What a proxy forwards to: the layer's proxy manager for one interface of one object.
class ProxyChannel {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT Call(unsigned slot, void** frame) = 0;

protected:
    ~ProxyChannel() = default;
};

struct InterfaceFrames {
    const IID* iid;
    const char* name;
    // A proxy object implementing the interface over the channel; DestroyProxy frees it.
    IUnknown* (*CreateProxy)(ProxyChannel* channel);
    void (*DestroyProxy)(IUnknown* proxy);
    // Calls method `slot` of `target` (the interface pointer) with the arguments of `frame`.
    HRESULT (*Invoke)(void* target, unsigned slot, void** frame);
    // The methods the adapters were generated for, per method "<slot> <name>(<dir> <type>,
    // ...);" (a record array as "sa(record:{GUID}:<size>)"); a loaded type library whose
    // description of the interface differs is refused.  Null: not checked.
    const char* signature = nullptr;
};

// Makes the adapters known to the layer; the table must outlive the process's COM use.
bool RegisterInterfaceFrames(const InterfaceFrames* frames, size_t count);
const InterfaceFrames* FindInterfaceFrames(REFIID iid);

}  // namespace zwin::com
