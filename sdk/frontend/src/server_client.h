// Client-side helpers for calls on the compatibility server (IZantrelServer): texts as
// BSTRs, the image and record arrays, and reading arrays back.  None of them writes records
// or shows message boxes; the exports decide what a failure means.
#pragma once

#include <cstddef>

#include "IFZantrel.h"
#include "platform/win32.h"
#include "vkzantrel.h"

namespace zantrel::client {

// Pixels the server always receives: 1024 x 1024.
inline constexpr LONG kServerImagePixels = ZANTREL_SERVER_IMAGE_WIDTH * ZANTREL_SERVER_IMAGE_HEIGHT;
inline constexpr ULONG kCalibrationEntries = 20;
inline constexpr ULONG kValueCount = 16;   // doubles of the values array
inline constexpr int kValuesReturned = 4;  // of which the caller receives the first four

// The text converted from the ANSI code page; null when it cannot be converted or allocated.
BSTR AnsiToBstr(const char* text);

// A one-dimensional VT_RECORD array of count elements of the record type with that GUID,
// lower bound 0, zero-filled.  The record information is released right after creation;
// the array keeps its own reference.  Null when the record type cannot be found or the
// array cannot be created.
SAFEARRAY* CreateRecordArray(REFGUID recordType, ULONG count);

// Copies bytes from the start of the array's data into target while the data is mapped.
// False, with target untouched, when the array is missing, smaller than that or cannot be
// mapped.
bool CopyArrayData(SAFEARRAY* array, void* target, size_t bytes);

// Destroys an array when there is one.
void DestroyArray(SAFEARRAY* array);

inline void FreeString(BSTR text) { SysFreeString(text); }

// Holds one array or string of a server call and frees it when it goes out of scope.
// InOut hands an [in, out] parameter the held pointer itself: what the call leaves there is
// what gets freed.
template <typename T, void (*Free)(T)>
class Owned {
public:
    Owned() = default;
    explicit Owned(T value) : value_(value) {}
    ~Owned() { Free(value_); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    T get() const { return value_; }
    T* InOut() { return &value_; }
    void reset(T value) {
        Free(value_);
        value_ = value;
    }

private:
    T value_ = nullptr;
};

using OwnedArray = Owned<SAFEARRAY*, DestroyArray>;
using OwnedString = Owned<BSTR, FreeString>;

// Whether a server call answered at the COM level; when it did not (the server process has
// gone, for instance), its out-parameters were not written.
inline bool CallFailed(HRESULT hr) { return FAILED(hr); }

}  // namespace zantrel::client
