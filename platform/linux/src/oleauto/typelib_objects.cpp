// The COM objects over libraries of this layer: ITypeLib and IRecordInfo, and the functions
// that hand them out.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "oleauto/typelib.h"
#include "oleauto/typelib_internal.h"
#include "ref_counted.h"
#include "text/utf.h"
#include "zwin/bstr.h"

namespace zwin::oleauto {
namespace {

// Widens the text to UTF-16 and passes its length along, so the copy does not depend on finding a
// terminator. The caller owns the result; GetName takes null to mean that memory ran out.
BSTR AllocBstr(const std::string& text) {
    const std::u16string wide = zwin::text::Widen(text);
    return SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
}

// Asked of record information to learn whether it is this layer's own (RecordsHoldOnlyNumbers).
// {6F0C2A71-94D3-4B6E-A2C8-1E5B7D903F42}
const IID kIID_NumbersOnlyRecord = {0x6F0C2A71, 0x94D3, 0x4B6E, {0xA2, 0xC8, 0x1E, 0x5B, 0x7D, 0x90, 0x3F, 0x42}};

// Treats a record as a flat block of record_->size bytes: init, copy and create never look at
// single fields. That holds only while records contain nothing but numbers; a field that owned
// memory, such as a string, would need real work in RecordClear, RecordCopy and RecordDestroy, and
// the private identifier below could no longer be answered.
class RecordInfo final : public RefCounted<IRecordInfo> {
public:
    RecordInfo(std::shared_ptr<const Library> library, const RecordDesc* record)
        : library_(std::move(library)), record_(record) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // The private identifier brings no extra methods: it yields the same IRecordInfo pointer,
        // and the success itself is the answer RecordsHoldOnlyNumbers looks for.
        if (riid == IID_IUnknown || riid == IID_IRecordInfo || riid == kIID_NumbersOnlyRecord) {
            *ppv = static_cast<IRecordInfo*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE RecordInit(PVOID pvNew) override {
        if (pvNew == nullptr) return E_INVALIDARG;
        // Overwrites whatever was there without clearing it first. The caller's block must have at
        // least record_->size bytes.
        std::memset(pvNew, 0, record_->size);
        return S_OK;
    }
    // The records of this layer hold only numbers: nothing to free.
    HRESULT STDMETHODCALLTYPE RecordClear(PVOID pvExisting) override {
        return pvExisting == nullptr ? E_INVALIDARG : S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordCopy(PVOID pvExisting, PVOID pvNew) override {
        if (pvExisting == nullptr || pvNew == nullptr) return E_INVALIDARG;
        // memmove, unlike memcpy, allows source and target to overlap or be the same record. The
        // target's old contents need no clearing, as they are only numbers.
        std::memmove(pvNew, pvExisting, record_->size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGuid(GUID* pguid) override {
        if (pguid == nullptr) return E_INVALIDARG;
        *pguid = record_->guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* pbstrName) override {
        if (pbstrName == nullptr) return E_INVALIDARG;
        *pbstrName = AllocBstr(record_->name);
        return *pbstrName != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetSize(ULONG* pcbSize) override {
        if (pcbSize == nullptr) return E_INVALIDARG;
        *pcbSize = record_->size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo** ppTypeInfo) override {
        if (ppTypeInfo != nullptr) *ppTypeInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetField(PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFieldNoCopy(PVOID, LPCOLESTR, VARIANT*, PVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutField(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG* pcNames, BSTR* rgBstrNames) override {
        if (pcNames == nullptr) return E_INVALIDARG;
        const ULONG n = static_cast<ULONG>(record_->fields.size());
        // Without an array the call only reports how many fields there are, so a caller can size
        // its array and call again.
        if (rgBstrNames == nullptr) {
            *pcNames = n;
            return S_OK;
        }
        // On input *pcNames is the array's capacity, on output the number of names written. With 3
        // fields, a capacity of 2 gives two names and 2, a capacity of 5 gives three names and 3.
        // The caller frees each name.
        const ULONG count = *pcNames < n ? *pcNames : n;
        for (ULONG i = 0; i < count; ++i) rgBstrNames[i] = AllocBstr(record_->fields[i].first);
        *pcNames = count;
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* other) override {
        GUID g;
        // Compares identifiers only, through the other object's own GetGuid, so record information
        // from another implementation can match too. The order matters: g has no value until
        // GetGuid has succeeded.
        return other != nullptr && SUCCEEDED(other->GetGuid(&g)) && g == record_->guid;
    }
    // The zeroed block is in the same state as after RecordInit. It comes from calloc, so it has
    // to go back through RecordDestroy, which calls free.
    PVOID STDMETHODCALLTYPE RecordCreate() override { return std::calloc(1, record_->size); }
    HRESULT STDMETHODCALLTYPE RecordCreateCopy(PVOID pvSource, PVOID* ppvDest) override {
        if (pvSource == nullptr || ppvDest == nullptr) return E_INVALIDARG;
        *ppvDest = RecordCreate();
        if (*ppvDest == nullptr) return E_OUTOFMEMORY;
        // Cannot fail here, since both pointers have been checked, so the new record is not lost
        // on an error path. The caller owns it and gives it back with RecordDestroy.
        return RecordCopy(pvSource, *ppvDest);
    }
    HRESULT STDMETHODCALLTYPE RecordDestroy(PVOID pvRecord) override {
        std::free(pvRecord);
        return S_OK;
    }

private:
    // Keeps record_ valid: that pointer leads into the library's own records, so the record passed
    // in must belong to this library.
    std::shared_ptr<const Library> library_;
    const RecordDesc* record_;
};

// A read-only view of a parsed library. Types are addressed by one running index over records,
// then interfaces, then coclasses; Kind does that mapping for GetTypeInfoType and
// GetDocumentation.
class TypeLib final : public RefCounted<ITypeLib> {
public:
    explicit TypeLib(std::shared_ptr<const Library> library) : library_(std::move(library)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeLib) {
            *ppv = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override {
        // Sums the same three lists that Kind walks, so the indexes from 0 to count - 1 are
        // exactly those Kind accepts. A new kind of type has to be added in both places.
        return static_cast<UINT>(library_->records.size() + library_->interfaces.size() + library_->coclasses.size());
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, ITypeInfo** ppTInfo) override {
        if (ppTInfo != nullptr) *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
        if (pTKind == nullptr) return E_INVALIDARG;
        std::string name;
        const TYPEKIND kind = Kind(index, &name);
        if (kind == TKIND_MAX) return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID, ITypeInfo** ppTinfo) override {
        if (ppTinfo != nullptr) *ppTinfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (ppTLibAttr == nullptr) return E_INVALIDARG;
        // Each call allocates a separate structure, which the caller must return through
        // ReleaseTLibAttr; its delete pairs with this new.
        auto* attr = new (std::nothrow) TLIBATTR{};
        if (attr == nullptr) return E_OUTOFMEMORY;
        attr->guid = library_->libid;
        attr->lcid = library_->lcid;
        // Taken from the pointer size of this build; the library file does not state a platform.
        attr->syskind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
        attr->wMajorVerNum = library_->major;
        attr->wMinorVerNum = library_->minor;
        attr->wLibFlags = LIBFLAG_FHASDISKIMAGE;
        *ppTLibAttr = attr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp != nullptr) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                               BSTR* pBstrHelpFile) override {
        std::string name, doc;
        // -1 stands for the library itself. Other negative values are refused before the cast to
        // UINT. A record has no description, so its doc string stays empty.
        if (index == -1) {
            name = library_->name;
            doc = library_->doc;
        } else if (index < 0 || Kind(static_cast<UINT>(index), &name, &doc) == TKIND_MAX) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        // Each output is optional. The help context and help file are fixed at 0 and null, as the
        // parsed library has no fields for them.
        if (pBstrName != nullptr) *pBstrName = AllocBstr(name);
        if (pBstrDocString != nullptr) *pBstrDocString = AllocBstr(doc);
        if (pdwHelpContext != nullptr) *pdwHelpContext = 0;
        if (pBstrHelpFile != nullptr) *pBstrHelpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR, ULONG, BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

    const Library& library() const { return *library_; }

private:
    // Turns the running index into a position in one list by subtracting the sizes of the lists
    // already passed. With 2 records, 3 interfaces and 1 coclass, index 4 becomes 2, the third
    // interface; index 5 becomes 3, then 0, the coclass; index 6 ends as TKIND_MAX, meaning no
    // such type, with name and doc untouched. No subtraction wraps, because it is reached only
    // when the index is at least the size subtracted.
    TYPEKIND Kind(UINT index, std::string* name, std::string* doc = nullptr) const {
        if (index < library_->records.size()) {
            *name = library_->records[index].name;
            return TKIND_RECORD;
        }
        index -= static_cast<UINT>(library_->records.size());
        if (index < library_->interfaces.size()) {
            *name = library_->interfaces[index].name;
            if (doc != nullptr) *doc = library_->interfaces[index].doc;
            return TKIND_INTERFACE;
        }
        index -= static_cast<UINT>(library_->interfaces.size());
        if (index < library_->coclasses.size()) {
            *name = library_->coclasses[index].name;
            if (doc != nullptr) *doc = library_->coclasses[index].doc;
            return TKIND_COCLASS;
        }
        return TKIND_MAX;
    }

    std::shared_ptr<const Library> library_;
};

// Puts the current directory before a relative path but does not resolve "." or "..".
// LoadLibraryFile caches by this string, so two spellings of one file get separate entries. If the
// directory cannot be read, the path comes back as given.
std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

ITypeLib* NewTypeLib(std::shared_ptr<const Library> library) { return new (std::nothrow) TypeLib(std::move(library)); }

const Library* OwnLibrary(ITypeLib* ptlib) {
    TLIBATTR* attr = nullptr;
    if (ptlib == nullptr || FAILED(ptlib->GetLibAttr(&attr))) return nullptr;
    ptlib->ReleaseTLibAttr(attr);
    const TypeLib* own = dynamic_cast<const TypeLib*>(ptlib);
    // No reference is added: the library belongs to the ITypeLib, so the pointer must not be used
    // after the caller lets go of ptlib.
    return own != nullptr ? &own->library() : nullptr;
}

IRecordInfo* NewRecordInfo(std::shared_ptr<const Library> library, const RecordDesc* record) {
    return new (std::nothrow) RecordInfo(std::move(library), record);
}

bool RecordsHoldOnlyNumbers(IRecordInfo* info) {
    void* own = nullptr;
    if (info == nullptr || FAILED(info->QueryInterface(kIID_NumbersOnlyRecord, &own)) || own == nullptr) return false;
    // QueryInterface added a reference, which is dropped at once because only its success matters.
    static_cast<IRecordInfo*>(own)->Release();
    return true;
}

}  // namespace zwin::oleauto

using namespace zwin::oleauto;

STDAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (pptlib == nullptr) return E_INVALIDARG;
    *pptlib = nullptr;
    if (szFile == nullptr) return E_INVALIDARG;
    const std::string name = zwin::text::Narrow(szFile);
    const std::string path = FullPath(name);
    std::shared_ptr<const Library> library;
    HRESULT hr = LoadLibraryFile(path, &library);
    if (FAILED(hr)) return hr;
    // Tested on the name as passed, since the full path normally has a slash. Under
    // REGKIND_DEFAULT "a.tlb" is registered, while "./a.tlb" and "/opt/x/a.tlb" are only loaded.
    const bool bare = name.find('/') == std::string::npos;
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && bare)) {
        const size_t slash = path.rfind('/');
        // The help directory is the file's own: "/opt/x/a.tlb" gives "/opt/x". For "/a.tlb" the
        // slash is at 0 and the substring would be empty, hence the explicit "/".
        hr = Register(*library, path, slash == 0 ? "/" : path.substr(0, slash));
        // A failed registration fails the whole call, and *pptlib stays null although the file was
        // loaded.
        if (FAILED(hr)) return hr;
    }
    *pptlib = NewTypeLib(library);
    return *pptlib != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib); }

// Finds the file through the registry and registers nothing. The library may have a higher minor
// version than asked for; GetLibAttr on the result tells the actual one.
STDAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (pptlib == nullptr) return E_INVALIDARG;
    *pptlib = nullptr;
    std::shared_ptr<const Library> library;
    HRESULT hr = LoadRegisteredLibrary(rguid, wVerMajor, wVerMinor, lcid, &library);
    if (FAILED(hr)) return hr;
    *pptlib = NewTypeLib(library);
    return *pptlib != nullptr ? S_OK : E_OUTOFMEMORY;
}
