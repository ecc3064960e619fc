// GUID text forms and task memory.
#include <cstdlib>
#include <string>

#include "text/guid.h"
#include "text/utf.h"
#include "zwin/com.h"

using zwin::text::GuidToString;

// Converts GUIDs to and from their text form and supplies task memory on top of malloc.
// StringFromCLSID allocates its result with CoTaskMemAlloc, so the caller releases it with
// CoTaskMemFree. The IID functions go through the CLSID ones.
STDAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // 32 digits, 4 hyphens, 2 braces and the terminating zero make 39; a smaller buffer stays
    // untouched.
    if (lpsz == nullptr || cchMax < 39) return 0;
    const std::string text = GuidToString(rguid);
    for (size_t i = 0; i < text.size(); ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    lpsz[text.size()] = 0;
    return 39;
}

STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (*lplpsz == nullptr) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

STDAPI StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromCLSID(riid, lplpsz); }

STDAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
    GUID guid;
    if (!zwin::text::ParseGuid(zwin::text::Narrow(lpsz), &guid)) {
        *pclsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    *pclsid = guid;
    return S_OK;
}

STDAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    HRESULT hr = CLSIDFromString(lpsz, lpiid);
    // Malformed text gets E_INVALIDARG too, but only then is *lpiid set to GUID_NULL.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

// malloc(0) may return null, which would look like exhausted memory.
STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }

STDAPI_(void) CoTaskMemFree(LPVOID pv) { std::free(pv); }
