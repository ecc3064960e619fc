// Shared pieces of the COM layer's tests: a private registry and endpoint folder per test.
#pragma once

#include <stdlib.h>

#include <string>

#include "platform/win32.h"
#include "test_support/files.h"
#include "test_support/temp_folder.h"

namespace comtest {

// A fresh folder holding this test's registry ("reg") and endpoint folder ("ep"), removed
// afterwards.  The settings are environment variables, so servers started by the test
// inherit them.
class Sandbox {
public:
    Sandbox() {
        ::setenv("ZWIN_REGISTRY_ROOT", Path("reg").c_str(), 1);
        ::setenv("ZWIN_COM_ENDPOINT_DIR", Path("ep").c_str(), 1);
        ::setenv("ZANTREL_COM_TEST_LOG", Path("log").c_str(), 1);
    }

    const std::string& root() const { return folder_.Path(); }
    std::string Path(const std::string& name) const { return folder_ / name; }

private:
    test_support::TempFolder folder_{"zwin-comtest", test_support::kMachineTempFolder};
};

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The registry text of a key's default value, or "" when missing.
inline std::string DefaultValue(const std::string& key, const char* name = nullptr) {
    HKEY h;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1;
    const LSTATUS s = RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    return s == ERROR_SUCCESS ? std::string(buffer) : std::string();
}

inline bool KeyExists(const std::string& key) {
    HKEY h;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

inline std::string GuidText(REFGUID g) {
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    std::string out;
    for (int i = 0; text[i] != 0; ++i) out += static_cast<char>(text[i]);
    return out;
}

}  // namespace comtest
