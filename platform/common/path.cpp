/*
 * Path helpers that accept null and never allocate: lookups return a pointer into the caller's own
 * string, and separators are swapped byte for byte, so the length stays the same.
 */
#include "platform/path.h"

#include <cstring>

#if defined(_WIN32)
#include <mbstring.h>
#endif

namespace platform {

const char* FindLastSeparator(const char* path) {
    if (path == nullptr) return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<const char*>(
        _mbsrchr(reinterpret_cast<const unsigned char*>(path), static_cast<unsigned>(kPathSeparator)));
#else
    return std::strrchr(path, kPathSeparator);
#endif
}

// The inner cast selects the const overload; without it this function would call itself endlessly.
char* FindLastSeparator(char* path) { return const_cast<char*>(FindLastSeparator(static_cast<const char*>(path))); }

void NormaliseSeparators(char* path) {
    if (path == nullptr) return;
    constexpr char other = kPathSeparator == '/' ? '\\' : '/';
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == other) *p = kPathSeparator;
    }
}

bool IsAbsolutePath(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
#if defined(_WIN32)
    // Each && stops at the first mismatch, so "C" is not read past its NUL; "C:x" fails at
    // path[2], being relative to the drive's current folder.
    const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
                       (path[2] == '\\' || path[2] == '/');
    const bool network = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || network;
#else
    return path[0] == '/';
#endif
}

}  // namespace platform
