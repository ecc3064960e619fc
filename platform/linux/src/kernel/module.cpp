// Dynamic loading on top of the dynamic linker.  dlopen's failure texts are the only
// account of why a load failed; they are mapped onto the Win32 codes callers test.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "zwin/kernel.h"

namespace {

// dlopen takes a name with a slash as a path and searches the library folders for any other, so
// only a path can be checked with stat beforehand.
bool HasSeparator(const char* name) { return std::strchr(name, '/') != nullptr; }

// A null text contains nothing, so LoadErrorFromText gives ERROR_MOD_NOT_FOUND when the linker
// left no account.
bool Contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

// The first match decides. "wrong ELF class: ELFCLASS32" gives ERROR_BAD_EXE_FORMAT, while "cannot
// open shared object file: No such file or directory" matches nothing and ends as
// ERROR_MOD_NOT_FOUND, whether the library itself or one it depends on is missing.
DWORD LoadErrorFromText(const char* text) {
    if (Contains(text, "invalid ELF header") || Contains(text, "wrong ELF class") || Contains(text, "file too short") ||
        Contains(text, "ELF load command") || Contains(text, "not an ELF") || Contains(text, "ELF file")) {
        return ERROR_BAD_EXE_FORMAT;
    }
    if (Contains(text, "undefined symbol")) return ERROR_PROC_NOT_FOUND;
    if (Contains(text, "Permission denied")) return ERROR_ACCESS_DENIED;
    if (Contains(text, "Is a directory")) return ERROR_ACCESS_DENIED;
    return ERROR_MOD_NOT_FOUND;
}

// Copies text into a caller's buffer the way GetModuleFileNameA does.
DWORD CopyModulePath(const std::string& path, LPSTR buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A path that does not fit is cut and still terminated, and the result equals size. With size
    // 8, "/opt/app/x" becomes "/opt/ap" and 8 is returned; a complete copy returns less than size.
    if (path.size() + 1 > size) {
        std::memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    // Clears an older error, so that the last error also tells a complete copy from a cut one.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

bool ExecutablePath(std::string& out) {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the path is taken by its returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    // dlopen would answer a null name with the main program instead of failing.
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (HasSeparator(lpLibFileName)) {
        struct stat st;
        // stat follows links, so a link to a regular file passes the checks below.
        if (stat(lpLibFileName, &st) != 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // The loader would wait for ever on a FIFO and read a device without end.
        if (!S_ISREG(st.st_mode)) {
            zwin::RecordLoadFailure(ERROR_BAD_EXE_FORMAT,
                                    (std::string(lpLibFileName) + ": not a regular file").c_str());
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
    }
    // Drops any older error, so that the text read after a failure belongs to this load.
    dlerror();
    // RTLD_NOW makes a missing symbol fail the load here, where it can be reported, instead of at
    // a later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
    // afterwards.
    void* handle = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Reading the text also clears it, so it is fetched once and used for both the code and
        // the record.
        const char* reason = dlerror();
        const DWORD code = LoadErrorFromText(reason);
        zwin::RecordLoadFailure(code, reason);
        SetLastError(code);
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (hModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An ordinal (a "name" below 64 Ki) has no meaning for an ELF library.
    if (reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    // A symbol whose address is null is treated as missing.
    void* symbol = dlsym(hModule, lpProcName);
    if (symbol == nullptr) {
        dlerror();
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc;
    static_assert(sizeof proc == sizeof symbol, "function and object pointers differ in size");
    // The bytes are copied because C++ does not guarantee a cast between object and function
    // pointers.
    std::memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Gives back one reference; the library can be unloaded only when none are left.
    if (dlclose(hLibModule) != 0) {
        dlerror();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (hModule == nullptr) {
        if (!ExecutablePath(path)) {
            zwin::SetLastErrorFromErrno(errno);
            return 0;
        }
        return CopyModulePath(path, lpFilename, nSize);
    }
    struct link_map* map = nullptr;
    // The link map is the linker's own record of the loaded library and holds the path it was
    // loaded from.
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        dlerror();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        // The main program's entry carries no name.
        if (!ExecutablePath(path)) {
            zwin::SetLastErrorFromErrno(errno);
            return 0;
        }
    } else {
        char resolved[PATH_MAX];
        // Makes the path absolute and resolves links. If that fails, for instance because the file
        // has been removed since, the linker's name is used as it stands.
        path = realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
    }
    return CopyModulePath(path, lpFilename, nSize);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        // Opened once, on the first call, and kept, so repeated calls return the same handle
        // without taking more references.
        static void* const self = [] {
            void* h = dlopen(nullptr, RTLD_NOW);
            return h;
        }();
        return static_cast<HMODULE>(self);
    }
    // RTLD_NOLOAD finds a library only if it is already loaded, and never loads one.
    void* handle = dlopen(lpModuleName, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        dlerror();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // GetModuleHandle takes no reference; RTLD_NOLOAD took one, so give it back.  The module
    // stays loaded through the reference that loaded it in the first place.
    dlclose(handle);
    // The caller holds no reference through this handle and must not pass it to FreeLibrary.
    return static_cast<HMODULE>(handle);
}

// ELF libraries get no thread attach or detach calls, so there is nothing to turn off.
BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
