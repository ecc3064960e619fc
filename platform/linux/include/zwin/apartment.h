// COM apartments, per thread, with the documented answers: the first CoInitializeEx of a
// thread gives S_OK, a repeat with the same model S_FALSE, the other model
// RPC_E_CHANGED_MODE; every success (S_FALSE included) needs one CoUninitialize.
#pragma once

#include "zwin/types.h"

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8
} COINIT;

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);  // the single-threaded apartment
void CoUninitialize();

namespace zwin {

enum class ApartmentKind { None, SingleThreaded, MultiThreaded };

// The apartment the calling thread is in (None when it has not initialised COM, or has
// undone every initialisation).  COM calls answer CO_E_NOTINITIALIZED on None.
ApartmentKind CurrentApartment();
inline bool ThreadInApartment() { return CurrentApartment() != ApartmentKind::None; }
// How many CoUninitialize calls the thread still owes (0 outside an apartment).
ULONG ApartmentInitCount();

}  // namespace zwin
