// The registry API of the Linux layer over its store: key handles and the Reg* functions.
//
// The registry is a directory tree (store.cpp): a key is a folder, its values a text file in
// it (values.cpp).  A process sees its own tree over the machine's, as a Windows user sees
// their classes over the machine's: a key exists when it exists in either tree, its subkeys
// are those of both, its values are those of the topmost tree that has the key, and every
// change goes to the own tree (HKEY_CURRENT_USER is the own tree's alone).  A key that only
// the machine's tree holds cannot be changed or deleted (ERROR_ACCESS_DENIED) by anyone but
// the superuser, whose own tree is the machine's.
//
// Every function on a key begins alike (LockedKey): the own tree's root made ready and
// checked, the machine's tree checked, the own tree's lock taken, shared to read and
// exclusive to change, the handle's folders found and checked, and the right the function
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

// An open key is its path below a predefined key, looked up again in both trees by every
// function: the key may since have been made, or deleted, in either.
struct Key {
    uint32_t magic = kKeyMagic;
    const char* hive = nullptr;
    std::vector<std::string> parts;
    REGSAM access = 0;
};

const char* HiveName(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (hKey == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (hKey == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    return nullptr;
}

HKEY NewHandle(const char* hive, std::vector<std::string> parts, REGSAM access) {
    Key* key = new (std::nothrow) Key;
    if (key == nullptr) return nullptr;
    key->hive = hive;
    key->parts = std::move(parts);
    key->access = access;
    return reinterpret_cast<HKEY>(key);
}

std::vector<std::string> Joined(const std::vector<std::string>& parts, const char* subKey) {
    std::vector<std::string> all = parts;
    for (std::string& part : SplitPath(subKey)) all.push_back(std::move(part));
    return all;
}

// ---- The opening steps ---------------------------------------------------------------------

// What a function on a key needs before it may look at the key's folders.
enum class Intent { Read, Change };

// Where a key lies in the two trees of the view: each folder, or empty when that tree lacks it.
struct Place {
    std::string own;
    std::string machine;
    bool Exists() const { return !own.empty() || !machine.empty(); }
};

// The opening steps of every function on an open key, in this order: the own tree's root
// made ready (a root that cannot be made counts as an empty tree when the machine's tree is
// there, which can then be read but not changed: ERROR_ACCESS_DENIED), the machine's tree
// checked, both ERROR_ACCESS_DENIED when not safe to use;
// the own tree's lock taken (shared to read, exclusive to change; ERROR_LOCK_VIOLATION when
// the wait runs out); the handle's folders found and checked (ERROR_KEY_DELETED when neither
// tree holds its key); and the handle's right to the function checked (ERROR_ACCESS_DENIED).
// The first step that fails gives the status; the lock, once taken, is held while the object
// lives.
class LockedKey {
public:
    LockedKey(HKEY hKey, Intent intent, REGSAM needed = 0) {
        if (!OpenTrees(intent)) return;
        REGSAM access = KEY_ALL_ACCESS;
        bool predefined = true;
        if (const char* hive = HiveName(hKey)) {
            hive_ = hive;
        } else {
            const Key* key = reinterpret_cast<const Key*>(hKey);
            if (key == nullptr || key->magic != kKeyMagic) {
                status_ = ERROR_INVALID_HANDLE;
                return;
            }
            hive_ = key->hive;
            parts_ = key->parts;
            access = key->access;
            predefined = false;
        }
        if (!FindHives(intent)) return;
        status_ = Locate(parts_, &place_);
        if (status_ != ERROR_SUCCESS) return;
        if (!predefined && !place_.Exists()) {
            status_ = ERROR_KEY_DELETED;
            return;
        }
        if ((access & needed) != needed) status_ = ERROR_ACCESS_DENIED;
    }
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;

    bool ok() const { return status_ == ERROR_SUCCESS; }
    LSTATUS status() const { return status_; }
    const char* hive() const { return hive_; }
    // The key's path below its predefined key.
    const std::vector<std::string>& parts() const { return parts_; }
    // The key's folders.
    const Place& place() const { return place_; }
    // The predefined key's folder in the own tree; empty when there is no own tree.
    const std::string& own_hive() const { return own_hive_; }

    // The folders of a path below the predefined key: ERROR_SUCCESS (a tree that lacks the
    // key leaves its folder empty), or ERROR_ACCESS_DENIED when a folder on the way is not
    // safe to use.
    LSTATUS Locate(const std::vector<std::string>& parts, Place* place) const {
        *place = Place();
        LSTATUS status = ERROR_SUCCESS;
        if (!own_hive_.empty() && !Walk(own_hive_, parts, &place->own, &status, ::geteuid())) {
            if (status != ERROR_FILE_NOT_FOUND) return status;
            place->own.clear();
        }
        if (!machine_hive_.empty() && !Walk(machine_hive_, parts, &place->machine, &status, 0)) {
            if (status != ERROR_FILE_NOT_FOUND) return status;
            place->machine.clear();
        }
        return ERROR_SUCCESS;
    }

private:
    // The roots of both trees checked and the own tree's lock taken.
    bool OpenTrees(Intent intent) {
        const std::string own = Root();
        status_ = PrepareRoot(own);
        const bool ownTree = status_ == ERROR_SUCCESS;
        struct stat st;
        if (!ownTree && !own.empty() && (::lstat(own.c_str(), &st) == 0 || errno != ENOENT)) return false;
        const std::string machine = MachineRoot();
        bool machineTree = false;
        if (machine != own) {
            const LSTATUS checked = CheckMachineTree(machine, &machineTree);
            if (checked != ERROR_SUCCESS) {
                status_ = checked;
                return false;
            }
        }
        if (!ownTree && !machineTree) return false;  // the own root's failure stands
        // A user without a tree of their own can read the machine's, not change it.
        if (!ownTree && intent == Intent::Change) {
            status_ = ERROR_ACCESS_DENIED;
            return false;
        }
        status_ = ERROR_SUCCESS;
        if (machineTree) machine_root_ = machine;
        if (!ownTree) return true;
        own_root_ = own;
        lock_.emplace(own, intent == Intent::Change);
        if (!lock_->ok()) {
            status_ = lock_->status();
            return false;
        }
        return true;
    }

    // The predefined key's folder in each tree; to change, the own tree's is made.
    bool FindHives(Intent intent) {
        // HKEY_CURRENT_USER is each user's own: the superuser's is not every user's.
        if (!machine_root_.empty() && std::strcmp(hive_, "HKEY_CURRENT_USER") != 0) {
            const std::string hive = machine_root_ + "/" + hive_;
            switch (Examine(hive, 0)) {
                case Folder::Own: machine_hive_ = hive; break;
                case Folder::Refused: status_ = ERROR_ACCESS_DENIED; return false;
                case Folder::Missing: break;
            }
        }
        if (own_root_.empty()) return true;
        const std::string hive = own_root_ + "/" + hive_;
        switch (Examine(hive, ::geteuid())) {
            case Folder::Own: own_hive_ = hive; return true;
            case Folder::Refused: status_ = ERROR_ACCESS_DENIED; return false;
            case Folder::Missing: break;
        }
        if (intent == Intent::Read) return true;  // an empty predefined key
        if (!MakeDirectories(hive, FolderMode(own_root_))) {
            struct stat st;
            status_ = ::lstat(hive.c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : FromErrno(errno);  // a link, a file
            return false;
        }
        if (Examine(hive, ::geteuid()) != Folder::Own) {
            status_ = ERROR_ACCESS_DENIED;
            return false;
        }
        own_hive_ = hive;
        return true;
    }

    std::optional<StoreLock> lock_;
    const char* hive_ = nullptr;
    std::vector<std::string> parts_;
    std::string own_root_;
    std::string machine_root_;
    std::string own_hive_;
    std::string machine_hive_;
    Place place_;
    LSTATUS status_ = ERROR_BADKEY;
};

// The subkey names of a folder, as stored.
std::vector<std::string> SubkeyNames(const std::string& path, LSTATUS* status) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        *status = FromErrno(errno);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile || file == kLockFile) continue;
        if (IsDirectory(path + "/" + file)) names.push_back(DecodeComponent(file));
    }
    ::closedir(dir);
    *status = ERROR_SUCCESS;
    return names;
}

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
    // The key is made in the own tree, along the whole path from the predefined key: an open
    // key that only the machine's tree holds gets its own copy there.
    std::vector<std::string> parts = Joined(key.parts(), lpSubKey);
    Place existing;
    LSTATUS status = key.Locate(parts, &existing);
    if (status != ERROR_SUCCESS) return status;
    std::string current = key.own_hive();
    bool created = false;
    for (const std::string& part : parts) {
        std::string next;
        if (!FindChild(current, part, &next, &status, ::geteuid())) {
            if (status != ERROR_FILE_NOT_FOUND) return status;
            next = current + "/" + EncodeComponent(part);
            if (::mkdir(next.c_str(), 0755) != 0) {
                if (errno != EEXIST) return FromErrno(errno);
            } else if (::chmod(next.c_str(), 0755) != 0) {  // readable in the machine's tree, whatever the umask
                return FromErrno(errno);
            }
            // Whatever holds the name now must be a folder of this user.
            if (Examine(next, ::geteuid()) != Folder::Own) return ERROR_ACCESS_DENIED;
            created = true;
        }
        current = next;
    }
    *phkResult = NewHandle(key.hive(), std::move(parts), samDesired);
    if (*phkResult == nullptr) return ERROR_OUTOFMEMORY;
    if (lpdwDisposition != nullptr) {
        *lpdwDisposition = created && existing.machine.empty() ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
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
    std::vector<std::string> parts = Joined(key.parts(), lpSubKey);
    Place place;
    const LSTATUS status = key.Locate(parts, &place);
    if (status != ERROR_SUCCESS) return status;
    if (!place.Exists() && !parts.empty()) return ERROR_FILE_NOT_FOUND;
    *phkResult = NewHandle(key.hive(), std::move(parts), samDesired);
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
    const std::string& path = key.place().own;
    if (path.empty()) return ERROR_ACCESS_DENIED;  // the machine's key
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
    // The values of the topmost tree that holds the key.
    const Place& place = key.place();
    const std::string& path = !place.own.empty() ? place.own : place.machine;
    if (path.empty()) return ERROR_FILE_NOT_FOUND;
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
    // The subkeys of both trees, each name once (as the own tree writes it).
    std::vector<std::pair<std::string, std::string>> names;  // name, folder of the key that holds it
    for (const std::string* path : {&key.place().own, &key.place().machine}) {
        if (path->empty()) continue;
        LSTATUS status = ERROR_SUCCESS;
        for (std::string& name : SubkeyNames(*path, &status)) {
            const bool seen =
                std::any_of(names.begin(), names.end(),
                            [&](const std::pair<std::string, std::string>& n) { return EqualNoCase(n.first, name); });
            if (!seen) names.emplace_back(std::move(name), *path);
        }
        if (status != ERROR_SUCCESS) return status;
    }
    std::sort(names.begin(), names.end(),
              [](const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
                  return LessNoCase(a.first, b.first);
              });
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = names[dwIndex].first;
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
        if (::stat((names[dwIndex].second + "/" + EncodeComponent(name)).c_str(), &st) == 0) {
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
    if (SplitPath(lpSubKey).empty()) return ERROR_ACCESS_DENIED;  // a predefined key or the handle's own key
    Place place;
    LSTATUS status = key.Locate(Joined(key.parts(), lpSubKey), &place);
    if (status != ERROR_SUCCESS) return status;
    if (place.own.empty()) return place.machine.empty() ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    // Only the own tree's subkeys keep the key; the machine's show through once it is gone.
    if (!SubkeyNames(place.own, &status).empty()) return ERROR_ACCESS_DENIED;
    if (status != ERROR_SUCCESS) return status;
    ::unlink((place.own + "/" + kValuesFile).c_str());
    if (::rmdir(place.own.c_str()) != 0) return FromErrno(errno);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    const LockedKey key(hKey, Intent::Change, KEY_SET_VALUE);
    if (!key.ok()) return key.status();
    const std::string& path = key.place().own;
    if (path.empty()) return ERROR_ACCESS_DENIED;  // the machine's key
    std::vector<Value> values = ReadValues(path);
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    values.erase(it);
    return WriteValues(path, values);
}
