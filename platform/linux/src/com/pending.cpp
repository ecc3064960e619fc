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

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE, UINT, SAFEARRAYBOUND*) { return nullptr; }
extern "C" SAFEARRAY* SafeArrayCreateEx(VARTYPE, UINT, SAFEARRAYBOUND*, PVOID) { return nullptr; }
extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE, LONG, ULONG) { return nullptr; }
extern "C" SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE, LONG, ULONG, PVOID) { return nullptr; }
STDAPI SafeArrayAllocDescriptor(UINT, SAFEARRAY**) { return E_NOTIMPL; }
STDAPI SafeArrayAllocDescriptorEx(VARTYPE, UINT, SAFEARRAY**) { return E_NOTIMPL; }
STDAPI SafeArrayAllocData(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayDestroyDescriptor(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayDestroyData(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayDestroy(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayCopy(SAFEARRAY*, SAFEARRAY**) { return E_NOTIMPL; }
STDAPI SafeArrayPutElement(SAFEARRAY*, LONG*, void*) { return E_NOTIMPL; }
STDAPI SafeArrayGetElement(SAFEARRAY*, LONG*, void*) { return E_NOTIMPL; }
STDAPI SafeArrayPtrOfIndex(SAFEARRAY*, LONG*, void**) { return E_NOTIMPL; }
STDAPI SafeArrayAccessData(SAFEARRAY*, void**) { return E_NOTIMPL; }
STDAPI SafeArrayUnaccessData(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayLock(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayUnlock(SAFEARRAY*) { return E_NOTIMPL; }
STDAPI SafeArrayGetUBound(SAFEARRAY*, UINT, LONG*) { return E_NOTIMPL; }
STDAPI SafeArrayGetLBound(SAFEARRAY*, UINT, LONG*) { return E_NOTIMPL; }
STDAPI_(UINT) SafeArrayGetDim(SAFEARRAY*) { return 0; }
STDAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY*) { return 0; }
STDAPI SafeArrayGetVartype(SAFEARRAY*, VARTYPE*) { return E_NOTIMPL; }
STDAPI SafeArrayGetRecordInfo(SAFEARRAY*, IRecordInfo**) { return E_NOTIMPL; }
STDAPI SafeArraySetRecordInfo(SAFEARRAY*, IRecordInfo*) { return E_NOTIMPL; }
STDAPI LoadTypeLibEx(LPCOLESTR, REGKIND, ITypeLib** pptlib) { if (pptlib) *pptlib = nullptr; return E_NOTIMPL; }
STDAPI LoadTypeLib(LPCOLESTR, ITypeLib** pptlib) { if (pptlib) *pptlib = nullptr; return E_NOTIMPL; }
STDAPI RegisterTypeLib(ITypeLib*, LPCOLESTR, LPCOLESTR) { return E_NOTIMPL; }
STDAPI UnRegisterTypeLib(REFGUID, WORD, WORD, LCID, SYSKIND) { return E_NOTIMPL; }
STDAPI LoadRegTypeLib(REFGUID, WORD, WORD, LCID, ITypeLib** pptlib) { if (pptlib) *pptlib = nullptr; return E_NOTIMPL; }
STDAPI GetRecordInfoFromGuids(REFGUID, ULONG, ULONG, LCID, REFGUID, IRecordInfo** pp) { if (pp) *pp = nullptr; return E_NOTIMPL; }

LSTATUS RegCreateKeyExA(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegCreateKeyA(HKEY, LPCSTR, PHKEY) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegCloseKey(HKEY) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegSetValueExA(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegSetValueA(HKEY, LPCSTR, DWORD, LPCSTR, DWORD) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegEnumKeyExA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPSTR, LPDWORD, PFILETIME) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegDeleteKeyA(HKEY, LPCSTR) { return ERROR_NOT_SUPPORTED; }
LSTATUS RegDeleteValueA(HKEY, LPCSTR) { return ERROR_NOT_SUPPORTED; }
