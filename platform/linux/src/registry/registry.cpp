// The registry API of the Linux layer over its store: key handles and the Reg* functions.
//
// The registry is a directory tree, one tree per user (store.cpp): a key is a folder, its
// values a text file in it (values.cpp).  Every function on a key begins alike (LockedKey):
// the tree's root made ready and checked, the store's lock taken, shared to read and
// exclusive to change, the handle's folder found and checked, and the right the function
// needs checked; the lock is held until the function returns.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "registry/internal.h"
#include "registry/store.h"
#include "zwin/registry.h"

namespace zwin::registry {
namespace {

// ---- Handles --------------------------------------------------------------------------------

constexpr uint32_t kKeyMagic = 0x5A4B4559;  // "ZKEY"

struct Key {
    uint32_t magic = kKeyMagic;
    std::string path;  // absolute folder
    REGSAM access = 0;
};

const char* HiveName(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (hKey == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (hKey == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    return nullptr;
}

// The folder and rights of a handle; a predefined key has every right.
LSTATUS Resolve(HKEY hKey, std::string* path, REGSAM* access) {
    if (const char* hive = HiveName(hKey)) {
        const std::string root = Root();
        if (root.empty()) return ERROR_BADKEY;
        *path = root + "/" + hive;
        *access = KEY_ALL_ACCESS;
        if (Examine(*path) == Folder::Own) return ERROR_SUCCESS;
        if (!MakeDirectories(*path, 0700)) {
            struct stat st;
            return ::lstat(path->c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : FromErrno(errno);  // a link, a file
        }
        return Examine(*path) == Folder::Own ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    const Key* key = reinterpret_cast<const Key*>(hKey);
    if (key == nullptr || key->magic != kKeyMagic) return ERROR_INVALID_HANDLE;
    *path = key->path;
    *access = key->access;
    switch (Examine(*path)) {
        case Folder::Own: return ERROR_SUCCESS;
        case Folder::Refused: return ERROR_ACCESS_DENIED;
        case Folder::Missing: break;
    }
    return ERROR_KEY_DELETED;
}

HKEY NewHandle(const std::string& path, REGSAM access) {
    Key* key = new (std::nothrow) Key;
    if (key == nullptr) return nullptr;
    key->path = path;
    key->access = access;
    return reinterpret_cast<HKEY>(key);
}

// ---- The opening steps ---------------------------------------------------------------------

// What a function on a key needs before it may look at the key's folder.
enum class Intent { Read, Change };

// The opening steps of every function on an open key, in this order: the store's root made
// ready (ERROR_ACCESS_DENIED when it is not safe to use), the store's lock taken (shared to
// read, exclusive to change; ERROR_LOCK_VIOLATION when the wait runs out), the handle's
// folder found and checked, and the handle's right to the function checked
// (ERROR_ACCESS_DENIED).  The first step that fails gives the status; the lock, once taken,
// is held while the object lives.
class LockedKey {
public:
    LockedKey(HKEY hKey, Intent intent, REGSAM needed = 0) {
        const std::string root = Root();
        status_ = PrepareRoot(root);
        if (status_ != ERROR_SUCCESS) return;
        lock_.emplace(root, intent == Intent::Change);
        if (!lock_->ok()) {
            status_ = lock_->status();
            return;
        }
        REGSAM access = 0;
        status_ = Resolve(hKey, &path_, &access);
        if (status_ == ERROR_SUCCESS && (access & needed) != needed) status_ = ERROR_ACCESS_DENIED;
    }
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;

    bool ok() const { return status_ == ERROR_SUCCESS; }
    LSTATUS status() const { return status_; }
    // The key's folder.
    const std::string& path() const { return path_; }

private:
    std::optional<StoreLock> lock_;
    std::string path_;
    LSTATUS status_ = ERROR_BADKEY;
};

}  // namespace
}  // namespace zwin::registry

using namespace zwin::registry;

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
    (void)Reserved;
    (void)lpClass;
    (void)dwOptions;
    (void)lpSecurityAttributes;
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (lpSubKey != nullptr && lpSubKey[0] == '\\') return ERROR_BAD_PATHNAME;
    const LockedKey key(hKey, Intent::Change);
    if (!key.ok()) return key.status();
    std::string current = key.path();
    LSTATUS status = ERROR_SUCCESS;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    for (const std::string& part : SplitPath(lpSubKey)) {
        std::string next;
        if (!FindChild(current, part, &next, &status)) {
            if (status != ERROR_FILE_NOT_FOUND) return status;
            next = current + "/" + EncodeComponent(part);
            if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno);
            // Whatever holds the name now must be a folder of this user.
            if (Examine(next) != Folder::Own) return ERROR_ACCESS_DENIED;
            disposition = REG_CREATED_NEW_KEY;
        }
        current = next;
    }
    *phkResult = NewHandle(current, samDesired);
    if (*phkResult == nullptr) return ERROR_OUTOFMEMORY;
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phkResult,
                           nullptr);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    const LockedKey key(hKey, Intent::Read);
    if (!key.ok()) return key.status();
    std::string path;
    LSTATUS status = ERROR_SUCCESS;
    if (!Walk(key.path(), SplitPath(lpSubKey), &path, &status)) return status;
    *phkResult = NewHandle(path, samDesired);
    return *phkResult != nullptr ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (HiveName(hKey) != nullptr) return ERROR_SUCCESS;
    Key* key = reinterpret_cast<Key*>(hKey);
    if (key == nullptr || key->magic != kKeyMagic) return ERROR_INVALID_HANDLE;
    key->magic = 0;
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    (void)Reserved;
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    const LockedKey key(hKey, Intent::Change, KEY_SET_VALUE);
    if (!key.ok()) return key.status();
    const std::string& path = key.path();
    std::vector<Value> values = ReadValues(path);
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    const std::string data(reinterpret_cast<const char*>(lpData), cbData);
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) {
        values.push_back(Value{name, dwType, data});
    } else {
        it->type = dwType;
        it->data = data;
    }
    return WriteValues(path, values);
}

LSTATUS RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData) {
    (void)cbData;  // the string's own length counts, as on Windows
    if (dwType != REG_SZ || lpData == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY target = hKey;
    if (lpSubKey != nullptr && *lpSubKey != '\0') {
        LSTATUS status = RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                         &target, nullptr);
        if (status != ERROR_SUCCESS) return status;
    }
    LSTATUS status = RegSetValueExA(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                                    static_cast<DWORD>(std::strlen(lpData) + 1));
    if (target != hKey) RegCloseKey(target);
    return status;
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    (void)lpReserved;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    const LockedKey key(hKey, Intent::Read, KEY_QUERY_VALUE);
    if (!key.ok()) return key.status();
    const std::string& path = key.path();
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    const std::vector<Value> values = ReadValues(path);
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr) *lpType = it->type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(it->data.size());
    if (lpData == nullptr) {
        *lpcbData = needed;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < needed) {
        *lpcbData = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpData, it->data.data(), needed);
    *lpcbData = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    (void)lpReserved;
    if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
    const LockedKey key(hKey, Intent::Read, KEY_ENUMERATE_SUB_KEYS);
    if (!key.ok()) return key.status();
    const std::string& path = key.path();
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return FromErrno(errno);
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile || file == kLockFile) continue;
        if (IsDirectory(path + "/" + file)) names.push_back(DecodeComponent(file));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), LessNoCase);
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = names[dwIndex];
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) {
        struct stat st;
        uint64_t ticks = 0;
        if (::stat((path + "/" + EncodeComponent(name)).c_str(), &st) == 0) {
            // 100-ns intervals since 1601-01-01.
            ticks = (static_cast<uint64_t>(st.st_mtime) + 11644473600ULL) * 10000000ULL;
        }
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(ticks);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    const LockedKey key(hKey, Intent::Change);
    if (!key.ok()) return key.status();
    const std::vector<std::string> parts = SplitPath(lpSubKey);
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // a predefined key or the handle's own key
    std::string path;
    LSTATUS status = ERROR_SUCCESS;
    if (!Walk(key.path(), parts, &path, &status)) return status;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return FromErrno(errno);
    bool hasSubkeys = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile) continue;
        if (IsDirectory(path + "/" + file)) hasSubkeys = true;
    }
    ::closedir(dir);
    if (hasSubkeys) return ERROR_ACCESS_DENIED;
    ::unlink((path + "/" + kValuesFile).c_str());
    if (::rmdir(path.c_str()) != 0) return FromErrno(errno);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    const LockedKey key(hKey, Intent::Change, KEY_SET_VALUE);
    if (!key.ok()) return key.status();
    const std::string& path = key.path();
    std::vector<Value> values = ReadValues(path);
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    values.erase(it);
    return WriteValues(path, values);
}
