// The operating system's load and unload notifications of the library.  This is the one
// place where the two targets differ in how the library starts.
#include "library_setup.h"
#include "platform/win32.h"

#if defined(_WIN32)

// The entry point always reports success, whatever the set-up did.
// Thread notifications stay on: the statically linked runtime cleans up per-thread data
// through them.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: zantrel::OnProcessAttach(); break;
        case DLL_PROCESS_DETACH: zantrel::OnProcessDetach(); break;
        default: break;
    }
    return TRUE;
}

#else

namespace {

__attribute__((constructor)) void LibraryLoaded() { zantrel::OnProcessAttach(); }

__attribute__((destructor)) void LibraryUnloaded() { zantrel::OnProcessDetach(); }

}  // namespace

#endif
