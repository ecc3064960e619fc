// Entry points whose implementation is still to come.
#include "zwin/com.h"
#include "zwin/oleauto.h"
#include "zwin/registry.h"

// Lets code that uses COM activation, class registration and disconnection link, with E_NOTIMPL as
// the answer of the HRESULT functions and no state kept. CoCreateInstance also clears *ppv, so its
// caller finds no stale pointer after the failure.
STDAPI CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* ppv) { if (ppv) *ppv = nullptr; return E_NOTIMPL; }
STDAPI CoRegisterClassObject(REFCLSID, LPUNKNOWN, DWORD, DWORD, LPDWORD) { return E_NOTIMPL; }
STDAPI CoRevokeClassObject(DWORD) { return E_NOTIMPL; }
STDAPI CoSuspendClassObjects() { return E_NOTIMPL; }
STDAPI CoResumeClassObjects() { return E_NOTIMPL; }
STDAPI_(ULONG) CoAddRefServerProcess() { return 0; }
STDAPI_(ULONG) CoReleaseServerProcess() { return 0; }
STDAPI CoDisconnectObject(LPUNKNOWN, DWORD) { return E_NOTIMPL; }



namespace zwin::com {
bool RegisterInterfaceFrames(const InterfaceFrames*, size_t) { return true; }
// Null for any interface, whatever was registered.
const InterfaceFrames* FindInterfaceFrames(REFIID) { return nullptr; }
}  // namespace zwin::com
