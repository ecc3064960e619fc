// Entry points whose implementation is still to come.
#include "zwin/com.h"
#include "zwin/oleauto.h"
#include "zwin/registry.h"

STDAPI CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* ppv) { if (ppv) *ppv = nullptr; return E_NOTIMPL; }
STDAPI CoRegisterClassObject(REFCLSID, LPUNKNOWN, DWORD, DWORD, LPDWORD) { return E_NOTIMPL; }
STDAPI CoRevokeClassObject(DWORD) { return E_NOTIMPL; }
STDAPI CoSuspendClassObjects() { return E_NOTIMPL; }
STDAPI CoResumeClassObjects() { return E_NOTIMPL; }
STDAPI_(ULONG) CoAddRefServerProcess() { return 0; }
STDAPI_(ULONG) CoReleaseServerProcess() { return 0; }
STDAPI CoDisconnectObject(LPUNKNOWN, DWORD) { return E_NOTIMPL; }
STDAPI StringFromCLSID(REFCLSID, LPOLESTR*) { return E_NOTIMPL; }
STDAPI StringFromIID(REFIID, LPOLESTR*) { return E_NOTIMPL; }
STDAPI_(int) StringFromGUID2(REFGUID, LPOLESTR, int) { return 0; }
STDAPI CLSIDFromString(LPCOLESTR, LPCLSID) { return E_NOTIMPL; }
STDAPI IIDFromString(LPCOLESTR, LPIID) { return E_NOTIMPL; }
STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T) { return nullptr; }
STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID, SIZE_T) { return nullptr; }
STDAPI_(void) CoTaskMemFree(LPVOID) {}

STDAPI LoadTypeLibEx(LPCOLESTR, REGKIND, ITypeLib** pptlib) { if (pptlib) *pptlib = nullptr; return E_NOTIMPL; }
STDAPI LoadTypeLib(LPCOLESTR, ITypeLib** pptlib) { if (pptlib) *pptlib = nullptr; return E_NOTIMPL; }
STDAPI RegisterTypeLib(ITypeLib*, LPCOLESTR, LPCOLESTR) { return E_NOTIMPL; }
STDAPI UnRegisterTypeLib(REFGUID, WORD, WORD, LCID, SYSKIND) { return E_NOTIMPL; }
STDAPI LoadRegTypeLib(REFGUID, WORD, WORD, LCID, ITypeLib** pptlib) { if (pptlib) *pptlib = nullptr; return E_NOTIMPL; }
STDAPI GetRecordInfoFromGuids(REFGUID, ULONG, ULONG, LCID, REFGUID, IRecordInfo** pp) { if (pp) *pp = nullptr; return E_NOTIMPL; }


namespace zwin::com {
bool RegisterInterfaceFrames(const InterfaceFrames*, size_t) { return true; }
const InterfaceFrames* FindInterfaceFrames(REFIID) { return nullptr; }
}  // namespace zwin::com
