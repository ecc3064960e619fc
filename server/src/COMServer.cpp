/*
 * Runs the server process from joining COM to the release of the last lock, and adds or removes
 * its registration. The constructor joins the multithreaded apartment and gives the class object
 * its parent; both must precede Run, because clients can call in as soon as the class object is
 * registered. Run then blocks on the stop event, which Unlock sets from whichever thread drops the
 * last lock, and revokes the class object. The registration operations need a constructed server
 * but not Run.
 */
#include "COMServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "IFZantrel.h"
#include "Registry.h"
#include "ServerAssert.h"
#include "Trace.h"
#include "platform/path.h"

namespace zantrel_server {

namespace {

constexpr const char kAdminHint[] = "I hope you ran this in Admin mode, otherwise it won't work...";

}  // namespace

// The event is manual-reset and starts unset. Once Unlock sets it, it stays set, so a client that
// comes and goes before Run begins to wait still ends the wait.
COMServer::COMServer(COMTypeLib* typeLib, ICOMClassRecord* classRecord)
    : stopEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      cookie_(0),
      typeLib_(typeLib),
      classRecord_(classRecord),
      trace_(nullptr) {
    const std::string working_dir = DirectoryOf(ModulePath());
    TraceTo(trace_, "changing dir to [", working_dir, "]");
    ZANTREL_SERVER_VERIFY(SetCurrentDirectoryA(working_dir.c_str()), "SetCurrentDirectory( working_dir.c_str() )");

    TraceTo(trace_, "coinit");
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ZANTREL_SERVER_VERIFY(SUCCEEDED(hr), "SUCCEEDED(hr)");

    classRecord_->GetClassObject()->SetParent(this);
}

COMServer::~COMServer() {
    TraceTo(trace_, "make sure everything is shut down");
    tear_down();
    TraceTo(trace_, "couninit");
    CoUninitialize();
    // The stop event stays open until the process ends: a late Unlock on a COM thread
    // may still set it.
}

void COMServer::Lock() {
    const ULONG now = CoAddRefServerProcess();
    TraceTo(trace_, ">>> lock enter (now ", now, ")");
}

// At 0, CoReleaseServerProcess has already suspended the class objects, so no new activation slips
// in before the revocation. The event only wakes Run, which revokes on its own thread and not on
// the one that dropped the lock.
void COMServer::Unlock() {
    const ULONG now = CoReleaseServerProcess();
    TraceTo(trace_, "<<< lock leave (now ", now, ")");
    if (now == 0) {
        TraceTo(trace_, "... stop now!");
        SetEvent(stopEvent_);
    }
}

void COMServer::start_up() {
    TraceTo(trace_, "start_up()");
    TraceTo(trace_, "creating class object");
    ICOMClassType* classObject = classRecord_->GetClassObject();
    TraceTo(trace_, "coregister");
    IUnknown* registered = classObject != nullptr ? classObject->ExternalConnectionInterface() : nullptr;
    const HRESULT hr = CoRegisterClassObject(*classRecord_->GetClassID(), registered, CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie_);
    ZANTREL_SERVER_VERIFY(SUCCEEDED(hr), "SUCCEEDED(hr)");
    TraceTo(trace_, "registered class object");
}

void COMServer::tear_down() {
    TraceTo(trace_, "tear_down()");
    // A cookie of 0 means no class object was registered, as when the process only registers or
    // unregisters itself.
    if (cookie_ != 0) {
        TraceTo(trace_, "corevoke");
        // After Run this is the second revocation of the same cookie; COM refuses it and
        // the refusal does not matter.
        CoRevokeClassObject(cookie_);
        TraceTo(trace_, "revoked class object");
    }
}

int COMServer::Run() {
    start_up();
    TraceTo(trace_, "... wait for signal");
    // Only an Unlock that reaches 0 ends this wait; a server that no client has locked yet keeps
    // waiting.
    WaitForSingleObject(stopEvent_, INFINITE);
    TraceTo(trace_, "!!! done waiting");
    tear_down();
    return 0;
}

// ---- Self-registration ---------------------------------------------------------------------

HRESULT COMServer::RegisterTypeLibrary() {
    TraceTo(trace_, "registering typelib from [", Narrow(typeLib_->fileName.c_str()), "]...");
    ITypeLib* library = nullptr;
    const HRESULT hr = LoadTypeLibEx(typeLib_->fileName.c_str(), REGKIND_REGISTER, &library);
    TraceTo(trace_, "-> ", HResultText(hr));
    if (library != nullptr) library->Release();
    return hr;
}

HRESULT COMServer::RegisterLocalServer() {
    const std::string path = ModulePath();
    // Quoted because COM starts the server with this text as a command line, where a path such as
    // C:\My Apps\s.exe could otherwise be split at the space.
    const std::string quoted = "\"" + path + "\"";
    const std::string classText = GuidName(*classRecord_->GetClassID(), false);
    TraceTo(trace_, "registering local server as [", path, "]");
    TraceTo(trace_, "CLSID = [", classText, "]");
    const std::string classKey = "CLSID\\" + classText;
    const std::string serverKey = classKey + "\\LocalServer32";
    // A key that cannot be created throws from SetRegistryValue; E_ABORT covers a failed value
    // write. Values written before the failure stay.
    if (SetRegistryString(classKey, "", classRecord_->GetName()) != ERROR_SUCCESS) return E_ABORT;
    if (SetRegistryString(serverKey, "", quoted) != ERROR_SUCCESS) return E_ABORT;
    if (SetRegistryString(serverKey, "ServerExecutable", path) != ERROR_SUCCESS) return E_ABORT;
    return S_OK;
}

// FAILED is true only for negative codes, so S_FALSE counts as success. Nothing is rolled back: if
// the second step fails, the first one's change stays.
int COMServer::RunRegistrationSteps(HRESULT (COMServer::*typeLibraryStep)(), HRESULT (COMServer::*localServerStep)()) {
    TraceTo(trace_, kAdminHint);
    for (HRESULT (COMServer::*step)() : {typeLibraryStep, localServerStep}) {
        const HRESULT hr = (this->*step)();
        if (FAILED(hr)) {
            TraceTo(trace_, "error: ", HResultText(hr));
            return 1;
        }
    }
    return 0;
}

int COMServer::RegisterServer() {
    return RunRegistrationSteps(&COMServer::RegisterTypeLibrary, &COMServer::RegisterLocalServer);
}

HRESULT COMServer::UnregisterTypeLibrary() {
    TraceTo(trace_, "unregistering existing typelib ", GuidName(*typeLib_->libraryId, true), "...");
    const HRESULT hr =
        UnRegisterTypeLib(*typeLib_->libraryId, kIFZantrelLibMajor, kIFZantrelLibMinor, 0, kTypeLibSysKind);
    std::ostringstream hex;
    // The cast prints the bare 32 bits: E_ABORT appears as 80004004 and S_OK as 0.
    hex << std::hex << std::nouppercase << static_cast<uint32_t>(hr);
    TraceTo(trace_, "-> ", HResultText(hr), hex.str());
    return hr;
}

HRESULT COMServer::UnregisterLocalServer() {
    const std::string classText = GuidName(*classRecord_->GetClassID(), false);
    TraceTo(trace_, "unregistering local server");
    TraceTo(trace_, "CLSID = [", classText, "]");
    const std::string serverKey = "CLSID\\" + classText + "\\LocalServer32";
    // DeleteKeyTree appends subkey names to the text in place, so it needs a writable buffer of
    // the full kKeyTextSize, not one cut to the string's length.
    char keyText[kKeyTextSize];
    const std::size_t length = std::min(serverKey.size(), kKeyTextSize - 1);
    std::memcpy(keyText, serverKey.data(), length);
    keyText[length] = '\0';
    return DeleteKeyTree(HKEY_CLASSES_ROOT, keyText) ? S_OK : E_ABORT;
}

int COMServer::UnregisterServer() {
    return RunRegistrationSteps(&COMServer::UnregisterTypeLibrary, &COMServer::UnregisterLocalServer);
}

}  // namespace zantrel_server
