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

char* FindLastSeparator(char* path) {
    return const_cast<char*>(FindLastSeparator(static_cast<const char*>(path)));
}

void NormaliseSeparators(char* path) {
    if (path == nullptr) return;
    constexpr char other = kPathSeparator == '/' ? '\\' : '/';
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == other) *p = kPathSeparator;
    }
}

}  // namespace platform
