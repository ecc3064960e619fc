/*
 * Keeps one Windows module per object: the constructor stores the path without loading, Load asks
 * the system for the module, and the destructor gives it back. A failed Load turns the thread's
 * last error code into a text that stays until the next attempt. Load may be repeated after a
 * failure; once a module is held, it answers 0 at once.
 */
#include "camera/dynamic_library.h"

#include <cstdio>
#include <cstring>

#include "platform/path.h"

namespace zantrel::camera {

namespace {
constexpr char kNoError[] = "No Error";
constexpr DWORD kNeutralDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);  // 1024

bool FileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }
}  // namespace

TDynamicLibrary::TDynamicLibrary(const char* path) : path_(nullptr), module_(nullptr) {
    const char* source = path != nullptr ? path : "";
    const size_t length = std::strlen(source);
    // This object owns the copy, which must be writable because the separators are rewritten in
    // place.
    path_ = new char[length + 1];
    std::memcpy(path_, source, length + 1);
    platform::NormaliseSeparators(path_);
    // strncpy adds no terminator when the text fills its limit, so the last byte is zeroed here
    // and never copied over.
    std::memset(lastError_, 0, sizeof lastError_);
    std::strncpy(lastError_, kNoError, kErrorSize - 1);
}

TDynamicLibrary::~TDynamicLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
    delete[] path_;
}

int TDynamicLibrary::Load() {
    if (module_ != nullptr) return 0;
    if (FileExists(path_)) module_ = LoadLibraryA(path_);
    if (module_ == nullptr) {
        // A bare file name goes through the system's library search; for a path naming a
        // missing file this fails again and leaves the error code of this attempt.
        module_ = LoadLibraryA(path_);
    }
    if (module_ != nullptr) {
        std::strncpy(lastError_, kNoError, kErrorSize - 1);
        return 0;
    }
    SetLoadError();
    return 2;
}

void TDynamicLibrary::SetLoadError() {
    // Read before any other system call, which could replace the thread's error code.
    const DWORD code = GetLastError();
    char* message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // message, hence the cast; LocalFree must release it.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, kNeutralDefaultLanguage, reinterpret_cast<LPSTR>(&message), 0, nullptr);
    // snprintf cuts at kErrorSize - 1 characters and always terminates.
    if (length != 0 && message != nullptr) {
        std::snprintf(lastError_, kErrorSize, "Error %u - %s", static_cast<unsigned>(code), message);
    } else {
        std::snprintf(lastError_, kErrorSize, "Error %u - %s", static_cast<unsigned>(code), "Unknown Error");
    }
    if (message != nullptr) LocalFree(message);
}

}  // namespace zantrel::camera
