#include "platform/module.h"

#include <vector>

#include "platform/path.h"
#include "platform/win32.h"

namespace platform {

std::string ExecutablePath() {
    // Far beyond any path the system hands out; stops the doubling should the call keep
    // reporting a full buffer.
    constexpr DWORD kLargestBuffer = 1u << 16;
    std::vector<char> buffer(512);
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), size);
        if (length == 0) return {};
        if (length < size) return std::string(buffer.data(), length);
        if (size >= kLargestBuffer) return {};
        buffer.resize(static_cast<std::size_t>(size) * 2);
    }
}

std::string BesideExecutable(const char* name) {
    const std::string executable = ExecutablePath();
    const char* separator = FindLastSeparator(executable.c_str());
    if (separator == nullptr) return name;
    return executable.substr(0, static_cast<std::size_t>(separator - executable.c_str())) + kPathSeparatorText + name;
}

}  // namespace platform
