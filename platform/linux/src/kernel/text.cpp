// ANSI (UTF-8 on this target) and UTF-16 conversion with the Win32 size conventions.
#include <cstring>

#include "zwin/kernel.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// Decodes one UTF-8 sequence starting at s[i]; advances i.  Returns false for a malformed
// sequence (overlong forms, surrogates and values above U+10FFFF included), consuming one
// byte then.
bool DecodeUtf8(const unsigned char* s, size_t n, size_t& i, char32_t& cp) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    }
    size_t length;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        length = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, cp = b & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (i + length > n) {
        ++i;
        return false;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += length;
    return true;
}

// Emits into out (when room is left) and counts; returns false when out overflows.
struct Sink16 {
    WCHAR* out;
    int capacity;
    int count = 0;
    bool overflow = false;
    void Put(char32_t cp) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            Unit(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            Unit(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            Unit(static_cast<WCHAR>(cp));
        }
    }
    void Unit(WCHAR u) {
        if (capacity > 0) {
            if (count >= capacity) {
                overflow = true;
                return;
            }
            out[count] = u;
        }
        ++count;
    }
};

struct Sink8 {
    char* out;
    int capacity;
    int count = 0;
    bool overflow = false;
    void Put(char32_t cp) {
        unsigned char bytes[4];
        int n;
        if (cp < 0x80) {
            bytes[0] = static_cast<unsigned char>(cp), n = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F)), n = 4;
        }
        if (capacity > 0) {
            if (count + n > capacity) {  // a character is never split
                overflow = true;
                return;
            }
            std::memcpy(out + count, bytes, static_cast<size_t>(n));
        }
        count += n;
    }
    void Raw(const char* bytes) {
        const int n = static_cast<int>(std::strlen(bytes));
        if (capacity > 0) {
            if (count + n > capacity) {
                overflow = true;
                return;
            }
            std::memcpy(out + count, bytes, static_cast<size_t>(n));
        }
        count += n;
    }
};

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (!IsUtf8CodePage(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    Sink16 sink{lpWideCharStr, cchWideChar};
    for (size_t i = 0; i < n && !sink.overflow;) {
        char32_t cp;
        if (!DecodeUtf8(s, n, i, cp)) {
            if (dwFlags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = kReplacement;
        }
        sink.Put(cp);
    }
    if (sink.overflow) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return sink.count;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (!IsUtf8CodePage(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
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
        n = 0;
        while (lpWideCharStr[n] != 0) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
    Sink8 sink{lpMultiByteStr, cbMultiByte};
    for (size_t i = 0; i < n && !sink.overflow; ++i) {
        char32_t cp = lpWideCharStr[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 &&
            lpWideCharStr[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (dwFlags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = TRUE;
            if (lpDefaultChar != nullptr) {
                sink.Raw(lpDefaultChar);
                continue;
            }
            cp = kReplacement;
        }
        sink.Put(cp);
    }
    if (sink.overflow) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return sink.count;
}

int lstrlenA(LPCSTR lpString) { return lpString != nullptr ? static_cast<int>(std::strlen(lpString)) : 0; }

int lstrlenW(LPCWSTR lpString) {
    if (lpString == nullptr) return 0;
    int n = 0;
    while (lpString[n] != 0) ++n;
    return n;
}
