// The server process object: joins the apartment, registers the class object with COM,
// waits for the last lock to go, and offers self-registration.
#pragma once

#include <ostream>
#include <string>

#include "COMFramework.h"
#include "platform/win32.h"

namespace zantrel_server {

// The type library the server registers: a file name relative to the working directory
// (which COMServer sets to the executable's folder) and the library ID.
struct COMTypeLib {
    COMTypeLib(const OLECHAR* file, const GUID* library) : fileName(file), libraryId(library) {}
    std::basic_string<OLECHAR> fileName;
    const GUID* libraryId;
};

// The system kind of the registration that LoadTypeLibEx makes for IFZantrel.tlb from
// this process (32-bit as delivered; the 64-bit build exists for tests only).
// Deregistration names that one, at the library's version (kIFZantrelLibMajor/Minor).
inline constexpr SYSKIND kTypeLibSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

class COMServer {
public:
    COMServer(COMTypeLib* typeLib, ICOMClassRecord* classRecord);
    ~COMServer();
    COMServer(const COMServer&) = delete;
    COMServer& operator=(const COMServer&) = delete;

    // Server execution: registers the class object, waits until the lock count drops to
    // 0, revokes the class object.  Returns 0.
    int Run();
    // Self-registration and its undoing; 0 for success, 1 for failure.
    int RegisterServer();
    int UnregisterServer();

    // The process-wide server lock on top of COM's server reference count.  The Unlock that
    // brings it to 0 sets the stop event.
    void Lock();
    void Unlock();

private:
    void start_up();
    void tear_down();
    HRESULT RegisterTypeLibrary();
    HRESULT UnregisterTypeLibrary();
    HRESULT RegisterLocalServer();
    HRESULT UnregisterLocalServer();
    // Both self-registration operations: the rights hint, then the type-library step and
    // the local-server step, stopping with "error: " and 1 at the first that fails.
    int RunRegistrationSteps(HRESULT (COMServer::*typeLibraryStep)(), HRESULT (COMServer::*localServerStep)());

    HANDLE stopEvent_;
    DWORD cookie_;
    COMTypeLib* typeLib_;
    ICOMClassRecord* classRecord_;
    std::ostream* trace_;
};

}  // namespace zantrel_server
