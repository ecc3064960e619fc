/*
 * Keeps a COM apartment model and a nesting count for each thread: the first CoInitializeEx picks
 * the model, matching later calls raise the count, and CoUninitialize lowers it until the model is
 * cleared at zero. The state is thread-local, so it needs no lock, and one thread's initialisation
 * does nothing for another.
 */
#include "zwin/apartment.h"

namespace {

// Per-thread apartment: the model chosen by the first successful initialisation and the
// number of successful initialisations not yet undone.
struct ThreadApartment {
    zwin::ApartmentKind kind = zwin::ApartmentKind::None;
    ULONG count = 0;
};

thread_local ThreadApartment t_apartment;

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr) return E_INVALIDARG;
    const DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    if ((dwCoInit & ~known) != 0) return E_INVALIDARG;
    const zwin::ApartmentKind wanted = (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? zwin::ApartmentKind::SingleThreaded
                                                                                  : zwin::ApartmentKind::MultiThreaded;
    ThreadApartment& a = t_apartment;
    if (a.count == 0) {
        a.kind = wanted;
        a.count = 1;
        return S_OK;
    }
    // The count is left alone, so a caller refused here must not call CoUninitialize for this
    // attempt.
    if (a.kind != wanted) return RPC_E_CHANGED_MODE;
    ++a.count;
    // Still a success: it needs its own CoUninitialize.
    return S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    ThreadApartment& a = t_apartment;
    if (a.count == 0) return;  // unbalanced: ignored, as on Windows
    if (--a.count == 0) a.kind = zwin::ApartmentKind::None;
}

namespace zwin {

ApartmentKind CurrentApartment() { return t_apartment.kind; }

ULONG ApartmentInitCount() { return t_apartment.count; }

}  // namespace zwin
