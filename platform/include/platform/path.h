// Path separators.  Where the system cuts or joins a path at "the" separator, it uses
// these helpers: a backslash on Windows, a slash on Linux.  File names themselves
// ("VKMCD64D.DLL", "IFZantrel.tlb", ...) are the same on both targets.
#pragma once

#include <cstddef>

namespace platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr char kPathSeparatorText[] = "\\";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kPathSeparatorText[] = "/";
#endif

// The last separator in a NUL-terminated path, or nullptr.  On Windows the search is
// multibyte-aware (the trail byte of a double-byte character is never taken for a
// backslash); on Linux the ANSI code page is UTF-8, where no trail byte is ASCII.
const char* FindLastSeparator(const char* path);
char* FindLastSeparator(char* path);

// Turns every separator of the other spelling into this platform's separator, in place:
// on Windows '/' becomes '\', on Linux '\' becomes '/'.
void NormaliseSeparators(char* path);

// True for a full path: on Windows a drive letter with a separator ("C:\x", "C:/x") or a
// network path ("\\server\share"); on Linux a path that starts with '/'.
bool IsAbsolutePath(const char* path);

}  // namespace platform
