// Loads one shared library by path for the lifetime of its owner and keeps a text telling
// why the last load failed.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace zantrel::camera {

class TDynamicLibrary {
public:
    static constexpr size_t kErrorSize = 257;  // 256 characters and the terminator

    // Copies path (a bare file name or a path in either separator spelling; separators are
    // normalised to this platform's).  Loads nothing.
    explicit TDynamicLibrary(const char* path);
    ~TDynamicLibrary();
    TDynamicLibrary(const TDynamicLibrary&) = delete;
    TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

    // 0 when a module is held afterwards, 2 when not (lastError then tells why).
    int Load();

    HMODULE Module() const { return module_; }

    // Looks up an exported function of the loaded module by name into out, typed as Fn;
    // false (out null) when there is no module or no such export.
    template <typename Fn>
    bool Function(const char* name, Fn& out) const {
        // GetProcAddress answers a generic function pointer; the detour through void (*)()
        // keeps the conversion to the real type free of cast warnings.
        const FARPROC proc = module_ != nullptr ? GetProcAddress(module_, name) : nullptr;
        out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
        return out != nullptr;
    }
    const char* Path() const { return path_; }
    const char* LastError() const { return lastError_; }

private:
    void SetLoadError();

    char* path_;
    HMODULE module_;
    char lastError_[kErrorSize];
};

}  // namespace zantrel::camera
