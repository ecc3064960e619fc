// SAFEARRAY with Windows' descriptor and rules.  The descriptor is allocated with 16 bytes
// in front of it, where the element type (FADF_HAVEVARTYPE, a DWORD just before the
// descriptor) or the record information (FADF_RECORD, a pointer just before it) is kept, as
// Windows keeps them.  psa->rgsabound[0] is the rightmost (least significant) dimension,
// matching rgIndices[0]; SafeArrayCreate takes its bounds leftmost first and stores them
// reversed.  Element data is always allocated (at least one byte), so pvData is never null
// for an array made by SafeArrayCreate*.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "oleauto/typelib.h"
#include "zwin/bstr.h"
#include "zwin/oleauto.h"

namespace {

// Sixteen bytes hold either hidden value and keep the descriptor as well aligned as the calloc
// block it sits in.
constexpr size_t kPrefix = 16;
// Element memory the array does not own: SafeArrayDestroyData clears it but never frees it.
constexpr USHORT kForeignData = FADF_STATIC | FADF_EMBEDDED | FADF_AUTO;

// SAFEARRAY already contains one bound, so three dimensions need room for two more. A count of 0
// would wrap around, so AllocateDescriptor rejects it first.
size_t DescriptorSize(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

// Steps back to the address calloc returned, the only one free accepts. It holds only for
// descriptors made by AllocateDescriptor.
char* Block(SAFEARRAY* psa) { return reinterpret_cast<char*>(psa) - kPrefix; }

// The value fills the last four bytes of the prefix, which overlap the record pointer's slot. An
// array therefore has one or the other, and fFeatures tells which.
void StoreVartype(SAFEARRAY* psa, VARTYPE vt) {
    const DWORD value = vt;
    std::memcpy(reinterpret_cast<char*>(psa) - sizeof(DWORD), &value, sizeof(DWORD));
}

VARTYPE LoadVartype(const SAFEARRAY* psa) {
    DWORD value;
    std::memcpy(&value, reinterpret_cast<const char*>(psa) - sizeof(DWORD), sizeof(DWORD));
    return static_cast<VARTYPE>(value);
}

// Returns the stored pointer without adding a reference; a caller that passes it on or stores it
// elsewhere must call AddRef.
IRecordInfo* LoadRecordInfo(const SAFEARRAY* psa) {
    IRecordInfo* info;
    std::memcpy(&info, reinterpret_cast<const char*>(psa) - sizeof(IRecordInfo*), sizeof(info));
    return info;
}

// Only writes the pointer. Reference counting is left to the callers, because they differ in
// whether an old pointer has to be released.
void StoreRecordInfo(SAFEARRAY* psa, IRecordInfo* info) {
    std::memcpy(reinterpret_cast<char*>(psa) - sizeof(IRecordInfo*), &info, sizeof(info));
}

// Element size and feature flag of the element types this layer offers; 0 when refused.
ULONG ElementSize(VARTYPE vt, USHORT* feature) {
    *feature = FADF_HAVEVARTYPE;
    switch (vt) {
        case VT_I1:
        case VT_UI1: return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR: return 4;
        case VT_R8:
        case VT_I8:
        case VT_UI8:
        case VT_CY:
        case VT_DATE: return 8;
        case VT_BSTR: *feature = FADF_HAVEVARTYPE | FADF_BSTR; return sizeof(BSTR);
        default: return 0;
    }
}

// Number of elements, or false when the product does not fit.
bool ElementCount(const SAFEARRAY* psa, size_t* count) {
    size_t n = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const size_t c = psa->rgsabound[d].cElements;
        // Dividing the limit by c tests the product before it is formed, so it cannot wrap
        // unnoticed. A dimension of zero elements makes the count 0, which is a valid empty array.
        if (c != 0 && n > std::numeric_limits<size_t>::max() / c) return false;
        n *= c;
    }
    *count = n;
    return true;
}

bool DataSize(const SAFEARRAY* psa, size_t* bytes) {
    size_t n;
    if (!ElementCount(psa, &n)) return false;
    // The same test by division, with an element size of 0 excluded because it would divide by
    // zero.
    if (psa->cbElements != 0 && n > std::numeric_limits<size_t>::max() / psa->cbElements) return false;
    *bytes = n * psa->cbElements;
    return true;
}

// Offset of an element in bytes, or false for an index outside the bounds.
bool ElementOffset(const SAFEARRAY* psa, const LONG* rgIndices, size_t* offset) {
    // rgsabound[0] varies fastest. With bounds of 4 elements from 0 and 3 elements from 1, indices
    // {2, 3} give 2 * 1 + (3 - 1) * 4 = 10, which is byte 80 for 8-byte elements.
    size_t index = 0;
    size_t stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[d];
        // Computed in 64 bits because the difference may not fit a LONG: index 2147483647 with
        // lower bound -1 gives 2147483648.
        const int64_t i = static_cast<int64_t>(rgIndices[d]) - b.lLbound;
        if (i < 0 || i >= static_cast<int64_t>(b.cElements)) return false;
        index += static_cast<size_t>(i) * stride;
        stride *= b.cElements;
    }
    *offset = index * psa->cbElements;
    return true;
}

SAFEARRAY* AllocateDescriptor(UINT cDims) {
    // cDims is stored in a USHORT, so a larger count would be cut off and no longer match the
    // bounds allocated.
    if (cDims == 0 || cDims > 0xFFFF) return nullptr;
    // The zeroed block starts with no locks, a null pvData and a null record pointer, which the
    // destroy functions rely on when creation stops halfway.
    char* block = static_cast<char*>(std::calloc(1, kPrefix + DescriptorSize(cDims)));
    if (block == nullptr) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    psa->cDims = static_cast<USHORT>(cDims);
    return psa;
}

// Shared by the four SafeArrayCreate functions. Type and size are settled before anything is
// allocated, so a refusal there needs no cleanup; each failure is reported as null.
SAFEARRAY* Create(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* leftmostFirst, IRecordInfo* info) {
    if (leftmostFirst == nullptr) return nullptr;
    USHORT feature = 0;
    ULONG size = 0;
    if (vt == VT_RECORD) {
        if (info == nullptr || FAILED(info->GetSize(&size)) || size == 0) return nullptr;
        feature = FADF_RECORD;
    } else {
        size = ElementSize(vt, &feature);
        if (size == 0) return nullptr;
    }
    SAFEARRAY* psa = AllocateDescriptor(cDims);
    if (psa == nullptr) return nullptr;
    psa->fFeatures = feature;
    psa->cbElements = size;
    // For two dimensions, leftmostFirst[0] goes to rgsabound[1] and leftmostFirst[1] to
    // rgsabound[0].
    for (UINT d = 0; d < cDims; ++d) psa->rgsabound[cDims - 1 - d] = leftmostFirst[d];
    if (vt == VT_RECORD) {
        // The array holds its own reference, which SafeArrayDestroyDescriptor gives back.
        info->AddRef();
        StoreRecordInfo(psa, info);
    } else {
        StoreVartype(psa, vt);
    }
    // The record information is already stored by now, so destroying the descriptor also releases
    // that reference.
    if (FAILED(SafeArrayAllocData(psa))) {
        SafeArrayDestroyDescriptor(psa);
        return nullptr;
    }
    return psa;
}

// Frees what the elements own (strings, record contents).  Records of this layer's own
// record information hold only numbers and are not visited one by one.  The data is zeroed
// only when it stays (an array whose memory is not the array's own); memory about to be
// freed is left as it is.
void ClearElements(SAFEARRAY* psa) {
    if (psa->pvData == nullptr) return;
    size_t n;
    if (!ElementCount(psa, &n)) return;
    char* data = static_cast<char*>(psa->pvData);
    if (psa->fFeatures & FADF_BSTR) {
        // Data starts out zeroed, so an element never assigned is a null BSTR, which SysFreeString
        // accepts.
        for (size_t i = 0; i < n; ++i) {
            BSTR s;
            std::memcpy(&s, data + i * sizeof(BSTR), sizeof(BSTR));
            SysFreeString(s);
        }
    } else if (psa->fFeatures & FADF_RECORD) {
        IRecordInfo* info = LoadRecordInfo(psa);
        // Skipping number-only records saves one RecordClear call per element, which counts for
        // large arrays.
        if (info != nullptr && !zwin::oleauto::RecordsHoldOnlyNumbers(info)) {
            for (size_t i = 0; i < n; ++i) info->RecordClear(data + i * psa->cbElements);
        }
    }
    size_t bytes;
    // Memory that stays must not keep pointers to the strings just freed, or clearing it again
    // would free them twice.
    if ((psa->fFeatures & kForeignData) && DataSize(psa, &bytes)) std::memset(data, 0, bytes);
}

// A memcpy of constant size compiles to a plain load and store; the size known only at run time is
// left to the default case, such as records.
inline void CopyElement(void* dst, const void* src, ULONG size) {
    switch (size) {
        case 4: std::memcpy(dst, src, 4); break;
        case 8: std::memcpy(dst, src, 8); break;
        case 2: std::memcpy(dst, src, 2); break;
        case 1: std::memcpy(dst, src, 1); break;
        default: std::memcpy(dst, src, size); break;
    }
}

// Element memory of large arrays is kept for the next array of the same size: an image
// array made and destroyed per call would otherwise get fresh pages from the system each
// time, one page fault per page.  Only blocks this layer allocated come back here, with the
// size they were made for; a few stay, and new data is zeroed as calloc's would be.
class LargeBlocks {
public:
    // The threshold is 1 MiB, 1048576 bytes. SafeArrayAllocData sends requests of at least this
    // size here and uses calloc for smaller ones.
    static constexpr size_t kLarge = size_t{1} << 20;

    static LargeBlocks& Get() {
        static auto* blocks = new LargeBlocks;  // used until the process ends
        return *blocks;
    }

    // Reuses a spare block only if its size matches exactly, since the size recorded in live_ must
    // be the block's real one. The block returned is zeroed either way.
    void* Allocate(size_t bytes) {
        void* block = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < spare_.size(); ++i) {
                if (spare_[i].bytes == bytes) {
                    block = spare_[i].data;
                    // The last entry fills the gap, which avoids shifting the others; the order of
                    // spares has no meaning.
                    spare_[i] = spare_.back();
                    spare_.pop_back();
                    spareBytes_ -= bytes;
                    break;
                }
            }
        }
        // Clearing a megabyte or more happens outside the lock so other threads need not wait. The
        // block is in neither list at this moment, so no other thread can be given it.
        if (block != nullptr) {
            std::memset(block, 0, bytes);
        } else {
            block = std::calloc(1, bytes);
            if (block == nullptr) return nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // From here on the block counts as in use, and Release finds its size through this entry.
        if (!live_.emplace(block, bytes).second) {
            // Cannot happen for memory of our own; never hand out a block twice.
            std::free(block);
            return nullptr;
        }
        return block;
    }

    // False when the block is not one of ours (the caller frees it as before).
    bool Release(void* block) {
        // The caller passes no size; the entry in live_ supplies it and also proves that the block
        // came from Allocate. Blocks from plain calloc are not found and stay untouched.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(block);
        if (it == live_.end()) return false;
        const size_t bytes = it->second;
        live_.erase(it);
        // Both limits must hold. With seven spares of 9 MiB (63 MiB), an eighth would make 72 MiB
        // and is freed, although the count of 8 would allow it.
        if (spare_.size() < kMaxSpare && spareBytes_ + bytes <= kMaxSpareBytes) {
            spare_.push_back(Spare{block, bytes});
            spareBytes_ += bytes;
        } else {
            std::free(block);
        }
        return true;
    }

private:
    static constexpr size_t kMaxSpare = 8;
    static constexpr size_t kMaxSpareBytes = size_t{64} << 20;
    struct Spare {
        void* data;
        size_t bytes;
    };
    // Guards the three members below. A block is in spare_ or in live_, never in both, and
    // spareBytes_ is the sum of the sizes in spare_.
    std::mutex mutex_;
    std::vector<Spare> spare_;
    size_t spareBytes_ = 0;
    std::map<void*, size_t> live_;
};

void FreeData(void* data) {
    // Large blocks must go back through Release: freeing one directly would leave its address in
    // live_, and calloc could later return that same address.
    if (data != nullptr && LargeBlocks::Get().Release(data)) return;
    std::free(data);
}

}  // namespace

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (vt == VT_RECORD) return nullptr;  // records need their information: SafeArrayCreateEx
    return Create(vt, cDims, rgsabound, nullptr);
}

extern "C" SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
    // pvExtra is read as record information only for VT_RECORD; for other types it is ignored.
    return Create(vt, cDims, rgsabound, vt == VT_RECORD ? static_cast<IRecordInfo*>(pvExtra) : nullptr);
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    // The element count comes first in SAFEARRAYBOUND, the reverse of this function's parameter
    // order.
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

extern "C" SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreateEx(vt, 1, &bound, pvExtra);
}

STDAPI SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_POINTER;
    *ppsaOut = nullptr;
    // Checked here as well because AllocateDescriptor answers null both for a bad count and for
    // lack of memory, and the two need different codes.
    if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
    *ppsaOut = AllocateDescriptor(cDims);
    return *ppsaOut != nullptr ? S_OK : E_OUTOFMEMORY;
}

// For VT_RECORD the element size stays 0 and the record pointer null. The caller has to set
// cbElements and call SafeArraySetRecordInfo before allocating data.
STDAPI SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
    USHORT feature = FADF_RECORD;
    ULONG size = 0;
    if (vt != VT_RECORD) {
        size = ElementSize(vt, &feature);
        // An unsupported type is refused before ppsaOut is looked at, so the caller's pointer is
        // left unchanged.
        if (size == 0) return DISP_E_BADVARTYPE;
    }
    HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
    if (FAILED(hr)) return hr;
    (*ppsaOut)->fFeatures = feature;
    (*ppsaOut)->cbElements = size;
    if (vt != VT_RECORD) StoreVartype(*ppsaOut, vt);
    return S_OK;
}

// Needs cbElements and all bounds filled in. An earlier pvData is overwritten and not freed, so
// the descriptor should have no data yet.
STDAPI SafeArrayAllocData(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    size_t bytes;
    // The total must also fit a ULONG, which limits an array to 4294967295 bytes even where size_t
    // is wider.
    if (!DataSize(psa, &bytes) || bytes > std::numeric_limits<ULONG>::max()) return E_OUTOFMEMORY;
    void* data =
        bytes >= LargeBlocks::kLarge ? LargeBlocks::Get().Allocate(bytes) : std::calloc(1, bytes == 0 ? 1 : bytes);
    if (data == nullptr) return E_OUTOFMEMORY;
    psa->pvData = data;
    return S_OK;
}

STDAPI SafeArrayDestroyData(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    // Elements are cleared first, while pvData still leads to the strings and records they own.
    ClearElements(psa);
    if (!(psa->fFeatures & kForeignData)) {
        FreeData(psa->pvData);
        // With the pointer gone, a second call finds nothing to clear or free. Foreign data keeps
        // its pointer, as the memory still exists.
        psa->pvData = nullptr;
    }
    return S_OK;
}

// Frees the descriptor and drops the record reference but does not touch pvData, so owned data
// must be destroyed beforehand.
STDAPI SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    if (psa->fFeatures & FADF_RECORD) {
        IRecordInfo* info = LoadRecordInfo(psa);
        if (info != nullptr) info->Release();
    }
    std::free(Block(psa));
    return S_OK;
}

STDAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    // Tested before anything is released, so a locked array is left whole. A null array counts as
    // success.
    if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    SafeArrayDestroyData(psa);
    return SafeArrayDestroyDescriptor(psa);
}

STDAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    // Records come first because their prefix holds a pointer, and LoadVartype would read part of
    // it as a type. An array flagged only FADF_BSTR has no stored type but is still known to hold
    // strings.
    if (psa->fFeatures & FADF_RECORD) {
        *pvt = VT_RECORD;
    } else if (psa->fFeatures & FADF_HAVEVARTYPE) {
        *pvt = LoadVartype(psa);
    } else if (psa->fFeatures & FADF_BSTR) {
        *pvt = VT_BSTR;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

STDAPI SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo) {
    if (psa == nullptr || prinfo == nullptr || !(psa->fFeatures & FADF_RECORD)) return E_INVALIDARG;
    *prinfo = LoadRecordInfo(psa);
    // The caller receives a reference of its own and must release it.
    if (*prinfo != nullptr) (*prinfo)->AddRef();
    return S_OK;
}

STDAPI SafeArraySetRecordInfo(SAFEARRAY* psa, IRecordInfo* prinfo) {
    if (psa == nullptr || !(psa->fFeatures & FADF_RECORD)) return E_INVALIDARG;
    // The new reference is taken before the old one is dropped. If both are the same object and
    // the array held the last reference, the reverse order would destroy it before it is stored.
    if (prinfo != nullptr) prinfo->AddRef();
    IRecordInfo* old = LoadRecordInfo(psa);
    StoreRecordInfo(psa, prinfo);
    if (old != nullptr) old->Release();
    return S_OK;
}

STDAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (psa == nullptr) return S_OK;
    SAFEARRAY* copy = AllocateDescriptor(psa->cDims);
    if (copy == nullptr) return E_OUTOFMEMORY;
    // The copy gets memory of its own, so the foreign flags must go; if they stayed,
    // SafeArrayDestroyData would never free it. Its lock count starts at 0 whatever the source's
    // is.
    copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~kForeignData);
    copy->cbElements = psa->cbElements;
    for (USHORT d = 0; d < psa->cDims; ++d) copy->rgsabound[d] = psa->rgsabound[d];
    if (psa->fFeatures & FADF_RECORD) {
        IRecordInfo* info = LoadRecordInfo(psa);
        // Each descriptor releases the record information on its own, so the copy needs a
        // reference too.
        if (info != nullptr) info->AddRef();
        StoreRecordInfo(copy, info);
    } else {
        StoreVartype(copy, LoadVartype(psa));
    }
    HRESULT hr = SafeArrayAllocData(copy);
    if (FAILED(hr)) {
        SafeArrayDestroyDescriptor(copy);
        return hr;
    }
    size_t n = 0;
    size_t bytes = 0;
    // The results can be ignored: the copy has the same bounds and element size, and its
    // allocation has already passed both calculations.
    ElementCount(psa, &n);
    DataSize(psa, &bytes);
    if (psa->pvData != nullptr && bytes != 0) {
        if (psa->fFeatures & FADF_BSTR) {
            for (size_t i = 0; i < n; ++i) {
                BSTR s;
                std::memcpy(&s, static_cast<char*>(psa->pvData) + i * sizeof(BSTR), sizeof(BSTR));
                // Copying by byte length keeps embedded zeros and odd lengths. A null string stays
                // null and does not turn into an empty one.
                BSTR c =
                    s == nullptr ? nullptr : SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
                std::memcpy(static_cast<char*>(copy->pvData) + i * sizeof(BSTR), &c, sizeof(BSTR));
            }
        } else if ((psa->fFeatures & FADF_RECORD) && LoadRecordInfo(psa) != nullptr) {
            // Records are copied through their own description, since a byte copy would share
            // whatever they own. Without record information the branch below copies plain bytes.
            IRecordInfo* info = LoadRecordInfo(psa);
            for (size_t i = 0; i < n; ++i) {
                info->RecordCopy(static_cast<char*>(psa->pvData) + i * psa->cbElements,
                                 static_cast<char*>(copy->pvData) + i * psa->cbElements);
            }
        } else {
            std::memcpy(copy->pvData, psa->pvData, bytes);
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

// The pointer leads into the array's own memory. No lock is taken here, so a caller that needs it
// to stay valid must lock the array.
STDAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) return E_INVALIDARG;
    size_t offset;
    if (!ElementOffset(psa, rgIndices, &offset)) return DISP_E_BADINDEX;
    *ppvData = static_cast<char*>(psa->pvData) + offset;
    return S_OK;
}

namespace {

// Every case but the common one of SafeArrayPutElement, out of line so that the common
// case needs no stack frame.
__attribute__((noinline)) HRESULT PutElementSlow(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    size_t offset;
    if (!ElementOffset(psa, rgIndices, &offset)) return DISP_E_BADINDEX;
    char* element = static_cast<char*>(psa->pvData) + offset;
    if (psa->fFeatures & FADF_BSTR) {
        // pv is the string itself.
        BSTR source = static_cast<BSTR>(pv);
        BSTR copy = nullptr;
        if (source != nullptr) {
            // The copy is made before the old string is freed. Running out of memory then leaves
            // the element as it was, and storing an element's own string back into it works.
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        BSTR old;
        std::memcpy(&old, element, sizeof(BSTR));
        SysFreeString(old);
        std::memcpy(element, &copy, sizeof(BSTR));
        return S_OK;
    }
    // Checked only after the string case, where a null pv is valid and stores a null string.
    if (pv == nullptr) return E_INVALIDARG;
    if (psa->fFeatures & FADF_RECORD) {
        IRecordInfo* info = LoadRecordInfo(psa);
        if (info == nullptr) return E_INVALIDARG;
        // Releases what the element held before it is overwritten.
        info->RecordClear(element);
        return info->RecordCopy(pv, element);
    }
    CopyElement(element, pv, psa->cbElements);
    return S_OK;
}

}  // namespace

STDAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr) return E_INVALIDARG;
    // The common case first, kept short: one dimension of 32-bit numbers (an image).  The
    // dimension count, the features and the element size are the descriptor's first eight
    // bytes, checked with one load and one comparison.
    static_assert(offsetof(SAFEARRAY, cDims) == 0 && offsetof(SAFEARRAY, fFeatures) == 2 &&
                      offsetof(SAFEARRAY, cbElements) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the descriptor's head as one little-endian word");
    // Bits 0 to 15 are the dimension count, bits 16 to 31 the features and bits 32 to 63 the
    // element size. Of the features only the string and record flags are compared; others, such as
    // FADF_HAVEVARTYPE, do not matter to a 4-byte copy.
    constexpr uint64_t kShapeMask = 0xFFFFu | (uint64_t{FADF_BSTR | FADF_RECORD} << 16) | (uint64_t{0xFFFFFFFFu} << 32);
    constexpr uint64_t kShape = 1u | (uint64_t{4} << 32);  // one dimension, neither strings nor records, 4 bytes
    uint64_t head;
    std::memcpy(&head, psa, sizeof head);
    // A null pv also goes the slow way, which checks the index and then answers E_INVALIDARG.
    if (__builtin_expect((head & kShapeMask) == kShape && pv != nullptr, 1)) {
        // Unsigned subtraction lets one comparison check both ends. Index 1 with lower bound -2
        // gives 3, while index 3 with lower bound 5 wraps to 4294967294 and fails the test.
        const uint32_t i = static_cast<uint32_t>(rgIndices[0]) - static_cast<uint32_t>(psa->rgsabound[0].lLbound);
        if (i >= psa->rgsabound[0].cElements) return DISP_E_BADINDEX;
        std::memcpy(static_cast<char*>(psa->pvData) + static_cast<size_t>(i) * 4, pv, 4);
        return S_OK;
    }
    return PutElementSlow(psa, rgIndices, pv);
}

// Strings are handed out as new copies that the caller must free. The old content of pv is
// overwritten without being freed.
STDAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr) return E_INVALIDARG;
    size_t offset;
    if (!ElementOffset(psa, rgIndices, &offset)) return DISP_E_BADINDEX;
    const char* element = static_cast<const char*>(psa->pvData) + offset;
    if (psa->fFeatures & FADF_BSTR) {
        BSTR s;
        std::memcpy(&s, element, sizeof(BSTR));
        BSTR copy = nullptr;
        if (s != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        std::memcpy(pv, &copy, sizeof(BSTR));
        return S_OK;
    }
    if (psa->fFeatures & FADF_RECORD) {
        IRecordInfo* info = LoadRecordInfo(psa);
        if (info == nullptr) return E_INVALIDARG;
        return info->RecordCopy(const_cast<char*>(element), pv);
    }
    CopyElement(pv, element, psa->cbElements);
    return S_OK;
}

STDAPI SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    // The count is raised first and checked afterwards, so simultaneous callers cannot both take
    // the last place. Lock 65535 succeeds; the next one is undone and refused.
    if (__atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL) > 65535) {
        __atomic_sub_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
        return E_UNEXPECTED;
    }
    return S_OK;
}

STDAPI SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    ULONG locks = __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE);
    // A failed exchange reloads locks, so the zero test is repeated on the current value. A plain
    // decrement could race past zero and wrap to 4294967295, leaving the array locked for good.
    do {
        if (locks == 0) return E_UNEXPECTED;
    } while (!__atomic_compare_exchange_n(&psa->cLocks, &locks, locks - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return S_OK;
}

// Each success takes a lock that SafeArrayUnaccessData must give back; until then the destroy
// functions answer DISP_E_ARRAYISLOCKED. On failure the output pointer is null.
STDAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

STDAPI SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

STDAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // nDim counts from 1 at the leftmost dimension, while storage is reversed: in a
    // two-dimensional array nDim 1 is rgsabound[1]. Lower bound 1 with 5 elements gives 5, and an
    // empty dimension gives one less than its lower bound.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

STDAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    // Dimensions are numbered from 1, so 0 is out of range and not the first one.
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

// A null array reports 0 dimensions, as there is no error code to return.
STDAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cDims; }

STDAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa) { return psa == nullptr ? 0 : psa->cbElements; }
