// Registration of type libraries under HKCR\TypeLib and HKCR\Interface, and the lookups
// that find a registered library and the description of an interface marshaled by the
// type-library marshaler.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "oleauto/typelib.h"
#include "oleauto/typelib_internal.h"
#include "text/guid.h"
#include "text/utf.h"
#include "zwin/registry.h"

namespace zwin::oleauto {

using text::GuidToString;
using text::ParseGuid;

namespace {

#if defined(__LP64__) || defined(_LP64)
// The platform subkey that Register writes in this build. LoadRegisteredLibrary looks there first
// and falls back to the other one.
constexpr const char* kOwnPlatform = "win64";
constexpr const char* kOtherPlatform = "win32";
#else
constexpr const char* kOwnPlatform = "win32";
constexpr const char* kOtherPlatform = "win64";
#endif

// Lowercase digits without prefix or padding, so 1033 becomes 409. Callers pass WORD and LCID
// values, at most eight digits, which fit the buffer with the terminator.
std::string Hex(unsigned long v) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx", v);
    return text;
}

// Creates the key, with its missing parents, or opens the existing one, then replaces the value; a
// null name sets the default value.
bool SetString(const std::string& key, const char* name, const std::string& value) {
    HKEY h;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The stored size includes the terminating zero, as REG_SZ data should.
    const LSTATUS s = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>(value.size() + 1));
    RegCloseKey(h);
    return s == ERROR_SUCCESS;
}

// An open registry key, closed when it goes.  Lookups that read several values below one
// key open it once and read below the handle: every open walks the key's path again.
class OpenKey {
public:
    OpenKey(HKEY parent, const std::string& key, REGSAM access) {
        // A failed open leaves key_ null, which is what ok() tests and what keeps the destructor
        // from closing a handle it never got.
        if (RegOpenKeyExA(parent, key.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~OpenKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    bool ok() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// The string value name (null: the default value) of the key below parent.
bool GetString(HKEY parent, const std::string& key, const char* name, std::string* value) {
    const OpenKey h(parent, key, KEY_QUERY_VALUE);
    if (!h.ok()) return false;
    char buffer[4096];
    // One byte is held back for the terminator added below, because stored REG_SZ data need not
    // end in one. A value longer than this fails the query and is reported as false.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS s = RegQueryValueExA(h.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (s != ERROR_SUCCESS || type != REG_SZ) return false;
    // Assigning from the buffer stops at the first zero, so the terminator that SetString stored
    // does not become part of the string.
    buffer[size] = '\0';
    *value = buffer;
    return true;
}

// The names of the subkeys of an open key.
std::vector<std::string> SubkeysOf(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH];
        // Set anew in every round: the call takes the buffer's size here and replaces it by the
        // length of the name.
        DWORD size = sizeof name;
        // Any error ends the list, not just the end of the subkeys, so a failure midway returns
        // the names found so far.
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// The string value name of a key below HKCR.
bool GetString(const std::string& key, const char* name, std::string* value) {
    return GetString(HKEY_CLASSES_ROOT, key, name, value);
}

bool KeyExists(const std::string& key) { return OpenKey(HKEY_CLASSES_ROOT, key, KEY_READ).ok(); }

// A missing key and a key without subkeys both give an empty list. UnRegisterTypeLib calls
// KeyExists where the difference matters.
std::vector<std::string> Subkeys(const std::string& key) {
    const OpenKey h(HKEY_CLASSES_ROOT, key, KEY_READ);
    return h.ok() ? SubkeysOf(h.get()) : std::vector<std::string>();
}

// Deletes the children first, because RegDeleteKeyA does not remove a key that still has subkeys.
// The names are collected before the first deletion, which would shift the enumeration's indexes.
// A key already gone counts as deleted; another failure stops the work with part of the tree
// removed.
bool DeleteTree(const std::string& key) {
    for (const std::string& sub : Subkeys(key)) {
        if (!DeleteTree(key + "\\" + sub)) return false;
    }
    const LSTATUS s = RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
}

// Both parts are hexadecimal, so version 1.10 is the key 1.a. Readers of these names must parse
// them in base 16.
std::string VersionText(WORD major, WORD minor) { return Hex(major) + "." + Hex(minor); }

}  // namespace

// Writes the library's keys first, then those of its interfaces. The first failure ends the work,
// and what was written until then stays.
HRESULT Register(const Library& lib, const std::string& fullPath, const std::string& helpDir) {
    const std::string libKey = "TypeLib\\" + GuidToString(lib.libid);
    const std::string verKey = libKey + "\\" + VersionText(lib.major, lib.minor);
    bool ok = SetString(verKey, nullptr, lib.doc.empty() ? lib.name : lib.doc) &&
              SetString(verKey + "\\FLAGS", nullptr, "0") && SetString(verKey + "\\HELPDIR", nullptr, helpDir) &&
              SetString(verKey + "\\" + Hex(lib.lcid) + "\\" + kOwnPlatform, nullptr, fullPath);
    for (const InterfaceDesc& i : lib.interfaces) {
        if (!ok) break;
        if (!i.automation) continue;
        const std::string key = "Interface\\" + GuidToString(i.iid);
        // These are the values FindInterfaceDescription follows back: the marshaler's class must
        // match exactly, and TypeLib with its Version leads to the library.
        ok = SetString(key, nullptr, i.name) &&
             SetString(key + "\\ProxyStubClsid32", nullptr, GuidToString(CLSID_PSOAInterface)) &&
             SetString(key + "\\TypeLib", nullptr, GuidToString(lib.libid)) &&
             SetString(key + "\\TypeLib", "Version", VersionText(lib.major, lib.minor));
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Picks the highest registered minor version that has the same major and is not below the one
// asked for. With 1.2, 1.a and 2.0 registered, a request for 1.3 gets 1.a, whose minor is 10. *out
// is emptied first, so it is null when nothing is registered.
HRESULT LoadRegisteredLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, std::shared_ptr<const Library>* out) {
    out->reset();
    const OpenKey libKey(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidToString(libid), KEY_READ);
    if (!libKey.ok()) return TYPE_E_LIBNOTREGISTERED;
    std::string best;
    unsigned long bestMinor = 0;
    for (const std::string& version : SubkeysOf(libKey.get())) {
        char* end = nullptr;
        const unsigned long vMajor = std::strtoul(version.c_str(), &end, 16);
        // A subkey whose name has no dot after the first number is not a version.
        if (end == nullptr || *end != '.') continue;
        const unsigned long vMinor = std::strtoul(end + 1, nullptr, 16);
        // best.empty() lets the first match in even when its minor is 0, which is not greater than
        // the initial bestMinor.
        if (vMajor == major && vMinor >= minor && (best.empty() || vMinor > bestMinor)) {
            best = version;
            bestMinor = vMinor;
        }
    }
    if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
    const OpenKey verKey(libKey.get(), best, KEY_READ);
    if (!verKey.ok()) return TYPE_E_LIBNOTREGISTERED;
    // From the exact locale to its primary language to neutral: 409 is tried as 409, then 9, then
    // 0.
    const LCID candidates[] = {lcid, static_cast<LCID>(PRIMARYLANGID(lcid)), 0};
    for (LCID l : candidates) {
        for (const char* platform : {kOwnPlatform, kOtherPlatform}) {
            std::string path;
            if (GetString(verKey.get(), Hex(l) + "\\" + platform, nullptr, &path)) {
                // The first path found decides. If its file does not load, the search ends with an
                // error and tries no other locale or platform.
                return SUCCEEDED(LoadLibraryFile(path, out)) ? S_OK : TYPE_E_CANTLOADLIBRARY;
            }
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

// Goes from the interface's key to its library's GUID and version, loads that library and looks
// the interface up in it. *desc points into *library, so the caller must hold on to the library
// while using it. Every failure is reported as E_NOINTERFACE.
HRESULT FindInterfaceDescription(REFIID iid, std::shared_ptr<const Library>* library, const InterfaceDesc** desc) {
    *desc = nullptr;
    const OpenKey key(HKEY_CLASSES_ROOT, "Interface\\" + GuidToString(iid), KEY_READ);
    std::string proxy, libText, version;
    GUID libid;
    if (!key.ok() || !GetString(key.get(), "ProxyStubClsid32", nullptr, &proxy) ||
        proxy != GuidToString(CLSID_PSOAInterface) || !GetString(key.get(), "TypeLib", nullptr, &libText) ||
        !ParseGuid(libText, &libid))
        return E_NOINTERFACE;
    // Used when the key has no Version value. A Version without a dot, such as 2, means minor 0.
    unsigned long major = 1, minor = 0;
    if (GetString(key.get(), "TypeLib", "Version", &version)) {
        char* end = nullptr;
        major = std::strtoul(version.c_str(), &end, 16);
        minor = (end != nullptr && *end == '.') ? std::strtoul(end + 1, nullptr, 16) : 0;
    }
    if (FAILED(LoadRegisteredLibrary(libid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, library)))
        return E_NOINTERFACE;
    *desc = (*library)->Interface(iid);
    return *desc != nullptr ? S_OK : E_NOINTERFACE;
}

}  // namespace zwin::oleauto

using namespace zwin::oleauto;

STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    const Library* own = OwnLibrary(ptlib);
    if (own == nullptr || szFullPath == nullptr) return E_INVALIDARG;
    const std::string path = zwin::text::Narrow(szFullPath);
    std::string helpDir = szHelpDir != nullptr ? zwin::text::Narrow(szHelpDir) : std::string();
    // An empty help folder is treated like a null one and replaced by the folder of the library
    // file: /opt/a/x.tlb gives /opt/a. A path without a slash leaves it empty.
    if (helpDir.empty()) {
        const size_t slash = path.rfind('/');
        helpDir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return Register(*own, path, helpDir);
}

// Removes the registration of one version, locale and platform, then each parent key that has
// nothing else left below it.
STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    const char* platform = syskind == SYS_WIN32 ? "win32" : syskind == SYS_WIN64 ? "win64" : nullptr;
    if (platform == nullptr) return E_INVALIDARG;
    const std::string libKey = "TypeLib\\" + GuidToString(libID);
    const std::string verKey = libKey + "\\" + VersionText(wVerMajor, wVerMinor);
    const std::string lcidKey = verKey + "\\" + Hex(lcid);
    const std::string platformKey = lcidKey + "\\" + platform;
    std::string path;
    // The path is read before anything is deleted: it proves that this registration exists, and
    // the file behind it lists the interfaces to remove.
    if (!GetString(platformKey, nullptr, &path)) return E_INVALIDARG;
    // The interfaces of the library, when its file can still be read.
    std::shared_ptr<const Library> library;
    // A file that does not load is no error; the library's keys still go, but its Interface keys
    // stay. This comes before the platform key is deleted, so after a failure here the path is
    // still registered and the call can be repeated.
    if (SUCCEEDED(LoadLibraryFile(path, &library))) {
        for (const InterfaceDesc& i : library->interfaces) {
            const std::string key = "Interface\\" + GuidToString(i.iid);
            std::string owner;
            // An interface whose TypeLib value now names another library, or that has no such
            // value, is left alone.
            if (GetString(key + "\\TypeLib", nullptr, &owner) && owner == GuidToString(libID) && !DeleteTree(key))
                return TYPE_E_REGISTRYACCESS;
        }
    }
    if (!DeleteTree(platformKey)) return TYPE_E_REGISTRYACCESS;
    // Another platform registered for this locale keeps the key.
    if (Subkeys(lcidKey).empty() && !DeleteTree(lcidKey)) return TYPE_E_REGISTRYACCESS;
    bool versionInUse = false;
    for (const std::string& sub : Subkeys(verKey)) {
        // Register writes FLAGS and HELPDIR beside the locale keys, so any other subkey means that
        // a locale is still registered.
        if (sub != "FLAGS" && sub != "HELPDIR") versionInUse = true;
    }
    if (!versionInUse && !DeleteTree(verKey)) return TYPE_E_REGISTRYACCESS;
    // Other versions keep the library's key. The existence test comes first because Subkeys is
    // also empty for a key that is not there.
    if (KeyExists(libKey) && Subkeys(libKey).empty() && !DeleteTree(libKey)) return TYPE_E_REGISTRYACCESS;
    return S_OK;
}
