// ANSI (UTF-8 on this target) and UTF-16 conversion with the Win32 size conventions.
#include <cstring>

#include "text/utf.h"
#include "zwin/kernel.h"

namespace {

using zwin::text::DecodeUtf8;
using zwin::text::kReplacement;

// The ANSI, OEM and thread code pages all mean UTF-8 here; any other page is refused by
// AcceptedCodePageAndFlags.
bool IsUtf8CodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// Writes code units into the caller's buffer when it has one (capacity > 0) and counts
// them either way.  A character's units are written whole or not at all: one that does not
// fit sets overflow.
template <typename Unit>
struct Sink {
    Unit* out;
    int capacity;
    int count = 0;
    bool overflow = false;

    void Emit(const Unit* units, int n) {
        if (capacity > 0) {
            // With capacity 3 and count 2, a surrogate pair gives 2 + 2 > 3: neither half is
            // written and count stays 2. With capacity 0 this test is skipped, so a size query
            // cannot overflow.
            if (count + n > capacity) {
                overflow = true;
                return;
            }
            std::memcpy(out + count, units, static_cast<size_t>(n) * sizeof(Unit));
        }
        count += n;
    }

    // The conversion's answer: the units counted, or 0 with ERROR_INSUFFICIENT_BUFFER.
    int Result() const {
        if (overflow) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        return count;
    }
};

void PutUtf16(Sink<WCHAR>& sink, char32_t cp) {
    WCHAR units[2];
    // The encoder's return value is the number of units it filled in, which Emit then writes or
    // merely counts.
    sink.Emit(units, zwin::text::EncodeUtf16(cp, units));
}

void PutUtf8(Sink<char>& sink, char32_t cp) {
    char bytes[4];
    sink.Emit(bytes, zwin::text::EncodeUtf8(cp, bytes));
}

// The code page and flag checks both conversions start with; false with the error set.
bool AcceptedCodePageAndFlags(UINT codePage, DWORD flags, DWORD allowedFlags) {
    if (!IsUtf8CodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Any bit outside the allowed set is refused, so a caller learns that an option is not
    // honoured.
    if ((flags & ~allowedFlags) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    return true;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    if (!AcceptedCodePageAndFlags(CodePage, dwFlags, MB_ERR_INVALID_CHARS)) return 0;
    // -1 is the only negative length with a meaning. A null output buffer is accepted only
    // together with size 0, the size query.
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is converted like any other character: "abc" yields 4 units. With an
    // explicit length no terminator is added, and the caller has to supply its own.
    const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    Sink<WCHAR> sink{lpWideCharStr, cchWideChar};
    // The loop has no increment of its own: the decoder moves i forward, on malformed input as
    // well. Overflow ends it early because the result is then 0 whatever follows.
    for (size_t i = 0; i < n && !sink.overflow;) {
        char32_t cp;
        if (!DecodeUtf8(s, n, i, cp)) {
            // Strict mode gives up at the first malformed sequence, though units converted before
            // it may already be in the buffer. Otherwise the sequence becomes the replacement
            // character.
            if (dwFlags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = kReplacement;
        }
        PutUtf16(sink, cp);
    }
    return sink.Result();
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (!AcceptedCodePageAndFlags(CodePage, dwFlags, WC_ERR_INVALID_CHARS)) return 0;
    // UTF-8 proper takes no default character, as documented for CP_UTF8.
    if (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n;
    if (cchWideChar == -1) {
        // Counts up to the terminator and then includes it, so that the output is terminated as
        // well.
        n = 0;
        while (lpWideCharStr[n] != 0) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    // Cleared only once the arguments have passed, so a rejected call leaves the caller's flag
    // untouched.
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
    Sink<char> sink{lpMultiByteStr, cbMultiByte};
    for (size_t i = 0; i < n && !sink.overflow;) {
        char32_t cp;
        if (!zwin::text::DecodeUtf16(lpWideCharStr, n, i, cp)) {
            if (dwFlags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = TRUE;
            if (lpDefaultChar != nullptr) {
                // The whole default string is emitted as one piece, so it is never cut at the
                // buffer's end. The decoder has already advanced i, which is why the loop can
                // simply continue.
                sink.Emit(lpDefaultChar, static_cast<int>(std::strlen(lpDefaultChar)));
                continue;
            }
            cp = kReplacement;
        }
        PutUtf8(sink, cp);
    }
    return sink.Result();
}

int lstrlenA(LPCSTR lpString) { return lpString != nullptr ? static_cast<int>(std::strlen(lpString)) : 0; }

int lstrlenW(LPCWSTR lpString) {
    // A null string has length 0 instead of being dereferenced, as in lstrlenA.
    if (lpString == nullptr) return 0;
    int n = 0;
    while (lpString[n] != 0) ++n;
    return n;
}
