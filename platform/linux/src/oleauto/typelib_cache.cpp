// Loading library files, and the caches over them: a file's parsed library while the file
// stays the same, and the record types found through the registry while the registry's
// change count stays the same.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oleauto/typelib.h"
#include "platform/files.h"
#include "registry/store.h"
#include "text/guid.h"
#include "zwin/com.h"

namespace zwin::oleauto {

using text::GuidToString;

namespace {

constexpr size_t kMaxFileSize = 1 << 20;

struct CachedFile {
    struct timespec mtime {};
    off_t size = 0;
    std::shared_ptr<const Library> library;
};

std::mutex& CacheMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, CachedFile>& Cache() {
    static std::map<std::string, CachedFile> c;
    return c;
}

// An interface of the library in the form of InterfaceFrames::signature.
std::string Signature(const InterfaceDesc& itf) {
    std::string text;
    for (const MethodDesc& m : itf.methods) {
        text += std::to_string(m.slot) + " " + m.name + "(";
        for (size_t k = 0; k < m.params.size(); ++k) {
            const ParamDesc& p = m.params[k];
            if (k > 0) text += ",";
            text += (p.flags & kParamIn) && (p.flags & kParamOut) ? "inout " : (p.flags & kParamOut) ? "out " : "in ";
            switch (p.type.base) {
                case BaseType::Long: text += "i4"; break;
                case BaseType::Double: text += "r8"; break;
                case BaseType::Bstr: text += "bstr"; break;
                case BaseType::Array:
                    if (p.type.element == VT_RECORD && p.type.record != nullptr) {
                        text += "sa(record:" + GuidToString(p.type.record->guid) + ":" +
                                std::to_string(p.type.record->size) + ")";
                    } else {
                        text += p.type.element == VT_R8 ? "sa(r8)" : "sa(i4)";
                    }
                    break;
            }
            if (p.type.byRef) text += "*";
        }
        text += ");";
    }
    return text;
}

// The marshaler hands a call's arguments to adapters compiled for the interface: a library
// that describes one of this process's interfaces otherwise (a parameter's type, an array's
// record size, a method more or less) would have them read arguments that are not there.
bool MatchesCompiledInterfaces(const Library& lib) {
    for (const InterfaceDesc& itf : lib.interfaces) {
        const com::InterfaceFrames* frames = com::FindInterfaceFrames(itf.iid);
        if (frames != nullptr && frames->signature != nullptr && Signature(itf) != frames->signature) return false;
    }
    return true;
}

}  // namespace

HRESULT LoadLibraryFile(const std::string& path, std::shared_ptr<const Library>* out) {
    out->reset();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFileSize)
        return TYPE_E_CANTLOADLIBRARY;
    {
        std::lock_guard<std::mutex> lock(CacheMutex());
        auto it = Cache().find(path);
        if (it != Cache().end() && it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
            *out = it->second.library;
            return S_OK;
        }
    }
    std::string text;
    if (!platform::ReadRegularFile(path.c_str(), &text, kMaxFileSize)) return TYPE_E_CANTLOADLIBRARY;
    auto lib = std::make_shared<Library>();
    std::string error;
    if (!ParseLibrary(text, lib.get(), &error) || !MatchesCompiledInterfaces(*lib)) return TYPE_E_CANTLOADLIBRARY;
    lib->path = path;
    std::lock_guard<std::mutex> lock(CacheMutex());
    Cache()[path] = CachedFile{st.st_mtim, st.st_size, lib};
    *out = lib;
    return S_OK;
}

}  // namespace zwin::oleauto

using namespace zwin::oleauto;

namespace {

// Record types found through the registry, kept in memory while the registry's change
// count stays the same: a call that creates record arrays then touches no file.
struct CachedRecord {
    std::string root;
    GUID libid{};
    ULONG major = 0, minor = 0;
    LCID lcid = 0;
    GUID record{};
    uint32_t stamp = 0;
    std::shared_ptr<const Library> library;
    const RecordDesc* desc = nullptr;
};

std::mutex& RecordCacheMutex() {
    static std::mutex m;
    return m;
}
std::vector<CachedRecord>& RecordCache() {
    static auto* cache = new std::vector<CachedRecord>;
    return *cache;
}

}  // namespace

STDAPI GetRecordInfoFromGuids(REFGUID rGuidTypeLib, ULONG uVerMajor, ULONG uVerMinor, LCID lcid, REFGUID rGuidTypeInfo,
                              IRecordInfo** ppRecInfo) {
    if (ppRecInfo == nullptr) return E_INVALIDARG;
    *ppRecInfo = nullptr;
    const std::string root = zwin::registry::Root();
    uint32_t stamp = 0;
    const bool stamped = zwin::registry::ChangeStamp(root, &stamp);
    if (stamped) {
        std::lock_guard<std::mutex> lock(RecordCacheMutex());
        for (const CachedRecord& c : RecordCache()) {
            if (c.stamp == stamp && c.libid == rGuidTypeLib && c.record == rGuidTypeInfo && c.major == uVerMajor &&
                c.minor == uVerMinor && c.lcid == lcid && c.root == root) {
                *ppRecInfo = NewRecordInfo(c.library, c.desc);
                return *ppRecInfo != nullptr ? S_OK : E_OUTOFMEMORY;
            }
        }
    }
    std::shared_ptr<const Library> library;
    HRESULT hr =
        LoadRegisteredLibrary(rGuidTypeLib, static_cast<WORD>(uVerMajor), static_cast<WORD>(uVerMinor), lcid, &library);
    if (FAILED(hr)) return hr;
    const RecordDesc* record = library->Record(rGuidTypeInfo);
    if (record == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    if (stamped) {
        std::lock_guard<std::mutex> lock(RecordCacheMutex());
        std::vector<CachedRecord>& cache = RecordCache();
        // Entries of an older registry state go; a handful of record types stay.
        cache.erase(std::remove_if(cache.begin(), cache.end(),
                                   [&](const CachedRecord& c) { return c.root == root && c.stamp != stamp; }),
                    cache.end());
        if (cache.size() >= 32) cache.erase(cache.begin());
        cache.push_back(
            CachedRecord{root, rGuidTypeLib, uVerMajor, uVerMinor, lcid, rGuidTypeInfo, stamp, library, record});
    }
    *ppRecInfo = NewRecordInfo(library, record);
    return *ppRecInfo != nullptr ? S_OK : E_OUTOFMEMORY;
}
