/*
 * Finds the executable's path and folder, and writes and deletes registry keys for
 * self-registration. Writes go below HKEY_CLASSES_ROOT; a key that cannot be created throws, while
 * a failed value write comes back as a status the caller must test. Deletion works in a single
 * text buffer that its recursion extends and restores.
 */
#include "Registry.h"

#include <cstdio>
#include <cstring>

#include "platform/module.h"
#include "platform/path.h"

namespace zantrel_server {

std::string ModulePath() {
    std::string path = platform::ExecutablePath();
    if (path.empty()) throw FatalText("error retrieving module name");
    return path;
}

// The separator itself is dropped: C:\a\s.exe gives C:\a. A path without one comes back whole.
std::string DirectoryOf(const std::string& path) {
    const char* separator = platform::FindLastSeparator(path.c_str());
    if (separator == nullptr) return path;
    return path.substr(0, static_cast<std::size_t>(separator - path.c_str()));
}

LONG SetRegistryValue(const std::string& key, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
    HKEY handle = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &handle, nullptr) != ERROR_SUCCESS) {
        throw FatalText("could not create registry keys");
    }
    LONG status;
    if (!name.empty() && name != "@") {
        status = RegSetValueExA(handle, name.c_str(), 0, type, data, size);
    } else {
        if (type != REG_SZ) {
            RegCloseKey(handle);
            throw FatalText("cannot store non-strings in the default value (@)");
        }
        status = RegSetValueA(handle, nullptr, REG_SZ, reinterpret_cast<LPCSTR>(data), size);
    }
    RegCloseKey(handle);
    return status;
}

LONG SetRegistryString(const std::string& key, const std::string& name, const std::string& text) {
    // REG_SZ data includes the terminator, so "abc" is stored as 4 bytes.
    return SetRegistryValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
}

// RegDeleteKeyA refuses a key that still has subkeys, so when the first attempt fails the children
// are deleted and the key is tried again.
bool DeleteKeyTree(HKEY root, char* keyText) {
    if (RegDeleteKeyA(root, keyText) == ERROR_SUCCESS) return true;

    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(root, keyText, 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND) {
        std::printf("Key not found.\n");
        return true;
    }
    if (opened != ERROR_SUCCESS) {
        std::printf("Error opening key.\n");
        return false;
    }

    std::size_t length = std::strlen(keyText);
    const bool appended = length == 0 || keyText[length - 1] != '\\';
    if (appended) {
        if (length + 1 >= kKeyTextSize) {
            RegCloseKey(key);
            return false;
        }
        keyText[length++] = '\\';
        keyText[length] = '\0';
    }

    for (;;) {
        char name[kSubkeyNameSize];
        DWORD nameSize = static_cast<DWORD>(sizeof name);
        // Index 0 each time, because deleting a subkey moves the next one there. A failed deletion
        // must therefore leave the loop, or the same name would come up forever.
        if (RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // The subkey's path must fit the buffer; a deeper tree than that cannot be named
        // and so cannot be deleted.
        if (length + nameSize + 1 > kKeyTextSize) break;
        std::memcpy(keyText + length, name, nameSize);
        keyText[length + nameSize] = '\0';
        const bool deleted = DeleteKeyTree(root, keyText);
        keyText[length] = '\0';
        if (!deleted) break;
    }

    // Restores the text as it was passed in, since an outer level goes on using it. If a subkey is
    // left, the delete below fails and the result is false.
    if (appended) keyText[--length] = '\0';
    RegCloseKey(key);
    return RegDeleteKeyA(root, keyText) == ERROR_SUCCESS;
}

}  // namespace zantrel_server
