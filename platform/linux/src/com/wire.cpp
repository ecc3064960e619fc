/*
 * Carries the arguments of a COM method call as a byte message, for both ends of the call. The
 * client runs EncodeInputs for the request and DecodeOutputs on the reply; the server builds a
 * StubFrame, then calls DecodeInputs, the method and EncodeOutputs, in that order. The message
 * does not list its parameters, so both ends must walk the same MethodDesc in the same order.
 * Writer only references large blocks and Reader hands out pointers into the message, so
 * arguments, slots and message memory must outlive the work done on them.
 */
#include "com/wire.h"

#include <cstring>
#include <limits>

#include "zwin/bstr.h"

namespace zwin::com::wire {

using oleauto::BaseType;
using oleauto::kParamIn;
using oleauto::kParamOut;
using oleauto::MethodDesc;
using oleauto::ParamDesc;
using oleauto::ParamType;

namespace {

// Blocks of at least this many bytes are referenced by Writer::Bytes instead of copied.
constexpr size_t kReferenceThreshold = 4096;
// Stands in the length field of a null string, which keeps it apart from an empty one, whose
// length is 0.
constexpr uint32_t kNullBstr = 0xFFFFFFFFu;

// The Put and Get helpers work byte by byte, lowest byte first, so neither the host's byte order
// nor the alignment of p matters.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// An element type not handled here gives 0, which ReadArray refuses before it divides by the size.
ULONG ElementSize(const ParamType& type) {
    switch (type.element) {
        case VT_I4: return 4;
        case VT_R8: return 8;
        case VT_RECORD: return type.record != nullptr ? type.record->size : 0;
        default: return 0;
    }
}

VARTYPE ArrayVartype(SAFEARRAY* sa) {
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(sa, &vt))) return VT_EMPTY;
    return vt;
}

// The product of the element size and every extent: 3 by 4 doubles give 8 * 3 * 4 = 96 bytes. One
// empty dimension makes the whole array 0 bytes.
size_t ArrayBytes(SAFEARRAY* sa) {
    size_t n = sa->cbElements;
    for (USHORT d = 0; d < sa->cDims; ++d) n *= sa->rgsabound[d].cElements;
    return n;
}

// Checks an array against its parameter type before anything is written.
HRESULT CheckArray(SAFEARRAY* sa, const ParamType& type) {
    // A null array is a legal value; WriteArray sends it as a single 0 byte.
    if (sa == nullptr) return S_OK;
    if (sa->cDims == 0 || sa->cDims > kMaxDims || ArrayVartype(sa) != type.element ||
        sa->cbElements != ElementSize(type))
        return E_INVALIDARG;
    // Two record types can have the same size, so the GUID decides whether the elements really are
    // of the declared record.
    if (type.element == VT_RECORD) {
        IRecordInfo* info = nullptr;
        GUID guid{};
        if (SUCCEEDED(SafeArrayGetRecordInfo(sa, &info)) && info != nullptr) {
            const bool match = SUCCEEDED(info->GetGuid(&guid)) && guid == type.record->guid;
            info->Release();
            if (!match) return E_INVALIDARG;
        }
    }
    return S_OK;
}

// The layout is a presence byte, element type, dimension count, element size, one extent and lower
// bound per dimension, padding, then the raw elements. For one dimension that is 1 + 2 + 2 + 4 + 8
// = 17 bytes, padded to 24 if the array starts the message. ReadArray must follow any change made
// here.
void WriteArray(Writer& w, SAFEARRAY* sa) {
    if (sa == nullptr) {
        w.U8(0);
        return;
    }
    w.U8(1);
    w.U16(ArrayVartype(sa));
    w.U16(sa->cDims);
    w.U32(sa->cbElements);
    for (USHORT d = 0; d < sa->cDims; ++d) {
        w.U32(sa->rgsabound[d].cElements);
        w.I32(sa->rgsabound[d].lLbound);
    }
    w.Align(8);  // the elements lie aligned in the message, where the server uses them
    // A large array is only referenced here, so it must stay alive and unchanged until the message
    // has been sent.
    w.Bytes(sa->pvData, ArrayBytes(sa));
}

// What ReadArray found out about an array without allocating anything. The data pointer leads into
// the message and is good only as long as that memory is.
struct ArrayImage {
    bool present = false;
    USHORT dims = 0;
    SAFEARRAYBOUND bounds[kMaxDims]{};  // descriptor order (rightmost dimension first)
    const uint8_t* data = nullptr;
    size_t bytes = 0;
};

bool ReadArray(Reader& r, const ParamType& type, ArrayImage* image) {
    uint8_t present;
    // Only 0 and 1 are accepted as the presence byte.
    if (!r.U8(&present) || present > 1) return r.Fail();
    image->present = present == 1;
    if (!image->present) return true;
    uint16_t vt, dims;
    uint32_t cb;
    if (!r.U16(&vt) || !r.U16(&dims) || !r.U32(&cb)) return false;
    // Type and size must be the declared ones, since the elements are later used or copied as raw
    // bytes. The dimension limit keeps the loop below inside bounds, and a nonzero cb makes the
    // division there possible.
    if (vt != type.element || dims == 0 || dims > kMaxDims || cb == 0 || cb != ElementSize(type)) return r.Fail();
    image->dims = dims;
    size_t count = 1;
    for (uint16_t d = 0; d < dims; ++d) {
        uint32_t n;
        int32_t lbound;
        if (!r.U32(&n) || !r.I32(&lbound)) return false;
        image->bounds[d].cElements = n;
        image->bounds[d].lLbound = lbound;
        // The elements must be in the message: checked before anything is allocated.
        if (n != 0 && count > r.left() / cb / n) return r.Fail();
        // The test above divides rather than multiplies, so huge extents cannot overflow it. With
        // 100 bytes left, cb 8 and count 3, an extent of 5 fails because 100 / 8 / 5 = 2 is less
        // than 3 (120 bytes needed), while 4 passes with 96 bytes. Once an extent is 0, count
        // stays 0.
        count *= n;
    }
    image->bytes = count * cb;
    // The padding and the later bounds also used up bytes since the test in the loop, so Bytes
    // checks the final size once more.
    return r.Align(8) && r.Bytes(image->bytes, &image->data);
}

SAFEARRAY* MakeArray(const ArrayImage& image, const ParamType& type,
                     const std::shared_ptr<const oleauto::Library>& library, IRecordInfo* info) {
    // SafeArrayCreate wants the leftmost dimension first, while the descriptor and the message
    // hold the rightmost first. Extents {4, 3} in the image become {3, 4} here.
    SAFEARRAYBOUND leftmostFirst[kMaxDims];
    for (USHORT d = 0; d < image.dims; ++d) leftmostFirst[d] = image.bounds[image.dims - 1 - d];
    SAFEARRAY* sa = nullptr;
    if (type.element == VT_RECORD) {
        // Both ways of getting the record info leave one reference in own, so the single Release
        // below is right whether the caller passed info or not.
        IRecordInfo* own = info;
        if (own == nullptr)
            own = oleauto::NewRecordInfo(library, type.record);
        else
            own->AddRef();
        if (own == nullptr) return nullptr;
        sa = SafeArrayCreateEx(VT_RECORD, image.dims, leftmostFirst, own);
        own->Release();
    } else {
        sa = SafeArrayCreate(type.element, image.dims, leftmostFirst);
    }
    // The elements need no reordering: only the list of bounds was reversed, not the data.
    if (sa != nullptr && image.bytes != 0) std::memcpy(sa->pvData, image.data, image.bytes);
    return sa;
}

// An array over the elements where they lie in the message (FADF_STATIC: never freed with
// the array).  The method may write into it; its elements own nothing.
SAFEARRAY* MakeArrayView(const ArrayImage& image, const ParamType& type,
                         const std::shared_ptr<const oleauto::Library>& library) {
    SAFEARRAY* sa = nullptr;
    if (FAILED(SafeArrayAllocDescriptorEx(type.element, image.dims, &sa))) return nullptr;
    if (type.element == VT_RECORD) {
        IRecordInfo* info = oleauto::NewRecordInfo(library, type.record);
        if (info == nullptr) {
            SafeArrayDestroyDescriptor(sa);
            return nullptr;
        }
        // The array takes its own reference to the record info, so ours is given back at once.
        SafeArraySetRecordInfo(sa, info);
        info->Release();
        sa->cbElements = type.record->size;
    }
    // Copied without reversing, unlike in MakeArray, because this fills the descriptor directly
    // and the image is already in its order.
    for (USHORT d = 0; d < image.dims; ++d) sa->rgsabound[d] = image.bounds[d];
    // An empty array still has data to point at; nothing is ever written there.
    static uint8_t empty[8];
    // The const is cast away because the method may write to the elements, so the message has to
    // lie in writable memory.
    sa->pvData = image.bytes != 0 ? const_cast<uint8_t*>(image.data) : empty;
    // The flag also serves DestroyViewSlot as the sign that the descriptor is still the view.
    sa->fFeatures |= FADF_STATIC;
    return sa;
}

void DestroyArray(SAFEARRAY* sa) {
    if (sa == nullptr) return;
    sa->cLocks = 0;  // an array left locked is still ours to free
    SafeArrayDestroy(sa);
}

// Destroys what a method left in the slot of an array the frame made as a view.  The
// method may have destroyed the view and put an array of its own there (whose descriptor
// may even have the view's address, but never FADF_STATIC), or given the view new data of
// its own (SafeArrayDestroyData, new bounds, SafeArrayAllocData).  A view's elements own
// nothing and its memory is the message's: of an untouched view only the descriptor goes.
void DestroyViewSlot(SAFEARRAY* sa, const SAFEARRAY* view, const void* viewData) {
    // The address is compared before the flag, and both are needed: a new array can reuse the
    // address of a destroyed view, but then lacks FADF_STATIC. A null slot also comes this way,
    // and DestroyArray ignores it.
    if (sa == nullptr || sa != view || !(sa->fFeatures & FADF_STATIC)) {
        DestroyArray(sa);
    } else if (sa->pvData == viewData) {
        // A descriptor that is still locked would be refused by SafeArrayDestroyDescriptor and so
        // leak.
        sa->cLocks = 0;
        SafeArrayDestroyDescriptor(sa);
    } else {
        sa->fFeatures &= static_cast<USHORT>(~FADF_STATIC);  // the data is the array's own now
        DestroyArray(sa);
    }
}

// Tells whether a returned array fits into the one the caller already has. Lower bounds count as
// well: indexes 0 to 4 and 1 to 5 take the same bytes but are different arrays. Both sides hold
// their bounds in descriptor order, so they compare index by index.
bool SameShape(SAFEARRAY* sa, const ArrayImage& image, const ParamType& type) {
    if (sa == nullptr || sa->cDims != image.dims || sa->cbElements != ElementSize(type) ||
        ArrayVartype(sa) != type.element || sa->pvData == nullptr)
        return false;
    for (USHORT d = 0; d < image.dims; ++d) {
        if (sa->rgsabound[d].cElements != image.bounds[d].cElements ||
            sa->rgsabound[d].lLbound != image.bounds[d].lLbound)
            return false;
    }
    return true;
}

void WriteBstr(Writer& w, BSTR b) {
    if (b == nullptr) {
        w.U32(kNullBstr);
        return;
    }
    // The length is in bytes, not characters, so embedded nulls and odd byte counts survive the
    // trip.
    const UINT bytes = SysStringByteLen(b);
    w.U32(bytes);
    w.Bytes(b, bytes);
}

// On success the caller owns the string, which may be null. A failed allocation is reported
// through the reader just like malformed data.
bool ReadBstr(Reader& r, BSTR* out) {
    uint32_t bytes;
    if (!r.U32(&bytes)) return false;
    if (bytes == kNullBstr) {
        *out = nullptr;
        return true;
    }
    const uint8_t* data;
    if (!r.Bytes(bytes, &data)) return false;
    *out = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(data), bytes);
    return *out != nullptr || r.Fail();
}

}  // namespace

// A plain range test: a kind added outside Activate to Reply would be refused by ParseHeader.
bool KnownKind(uint32_t kind) {
    return kind >= static_cast<uint32_t>(Kind::Activate) && kind <= static_cast<uint32_t>(Kind::Reply);
}

// ---- Writer and Reader -------------------------------------------------------------------------

void Writer::Raw(const void* data, size_t size) {
    if (size == 0) return;
    // Small writes in a row share one piece; a new one starts only at the beginning or after a
    // referenced block. The piece stores an offset, not a pointer, because small_ may move when it
    // grows.
    if (pieces_.empty() || pieces_.back().external != nullptr) pieces_.push_back(Piece{small_.size(), nullptr, 0});
    small_.insert(small_.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    pieces_.back().size += size;
    size_ += size;
}

void Writer::Align(size_t boundary) {
    static const uint8_t kZeros[16] = {};
    // The outer remainder turns a full boundary into 0: at size 17 and boundary 8 the pad is 7, at
    // size 24 it is (8 - 0) % 8 = 0. The pad must fit into kZeros. size_ counts referenced blocks
    // too, so this is the position in the whole message.
    const size_t pad = (boundary - size_ % boundary) % boundary;
    Raw(kZeros, pad);
}

void Writer::Bytes(const void* data, size_t size) {
    if (size < kReferenceThreshold) {
        Raw(data, size);
        return;
    }
    // Only the address is kept, so the caller's memory must remain valid and unchanged until the
    // result of Pieces has been used.
    pieces_.push_back(Piece{0, data, size});
    size_ += size;
}

void Writer::U16(uint16_t v) {
    uint8_t b[2];
    Put16(b, v);
    Raw(b, 2);
}
void Writer::U32(uint32_t v) {
    uint8_t b[4];
    Put32(b, v);
    Raw(b, 4);
}
void Writer::U64(uint64_t v) {
    uint8_t b[8];
    Put64(b, v);
    Raw(b, 8);
}
void Writer::F64(double v) {
    uint64_t bits;
    // Copies the bit pattern, so each double, NaNs included, arrives exactly as it was.
    std::memcpy(&bits, &v, 8);
    U64(bits);
}
// The three integer fields go lowest byte first and Data4 as it stands, 16 bytes in all;
// Reader::Guid takes them apart at offsets 0, 4, 6 and 8.
void Writer::Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    Raw(g.Data4, 8);
}

// The entries point into header, small_ and the referenced blocks, in message order. All of these
// must outlive the result, and a further write to the Writer could move small_ and leave entries
// dangling.
std::vector<iovec> Writer::Pieces(Kind kind, uint8_t (&header)[kHeaderSize]) const {
    Put32(header, kMagic);
    Put32(header + 4, static_cast<uint32_t>(kind));
    Put32(header + 8, static_cast<uint32_t>(size_));
    // The bulk count, which is 0 for messages built here; PutHeader is the way to set another.
    Put32(header + 12, 0);
    std::vector<iovec> out;
    out.reserve(pieces_.size() + 1);
    out.push_back(iovec{header, kHeaderSize});
    for (const Piece& p : pieces_) {
        const void* base = p.external != nullptr ? p.external : small_.data() + p.offset;
        out.push_back(iovec{const_cast<void*>(base), p.size});
    }
    return out;
}

bool Reader::Bytes(size_t size, const uint8_t** data) {
    // The other reads all come through here, so this is the one bounds check. Comparing sizes
    // avoids forming a pointer past the end, and once ok_ is false each later read fails as well.
    // The caller gets a pointer into the message, not a copy.
    if (!ok_ || size > left_) return Fail();
    *data = p_;
    p_ += size;
    left_ -= size;
    return true;
}
bool Reader::Align(size_t boundary) {
    // Counted from the start of the reader's data, so it agrees with Writer::Align only if the
    // reader starts where the writer's first byte lies. The skipped bytes are not examined.
    const size_t consumed = static_cast<size_t>(p_ - start_);
    const uint8_t* pad;
    return Bytes((boundary - consumed % boundary) % boundary, &pad);
}

bool Reader::U8(uint8_t* v) {
    const uint8_t* p;
    if (!Bytes(1, &p)) return false;
    *v = *p;
    return true;
}
bool Reader::U16(uint16_t* v) {
    const uint8_t* p;
    if (!Bytes(2, &p)) return false;
    *v = Get16(p);
    return true;
}
bool Reader::U32(uint32_t* v) {
    const uint8_t* p;
    if (!Bytes(4, &p)) return false;
    *v = Get32(p);
    return true;
}
bool Reader::I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
}
bool Reader::U64(uint64_t* v) {
    const uint8_t* p;
    if (!Bytes(8, &p)) return false;
    *v = Get64(p);
    return true;
}
bool Reader::F64(double* v) {
    uint64_t bits;
    if (!U64(&bits)) return false;
    std::memcpy(v, &bits, 8);
    return true;
}
bool Reader::Guid(GUID* g) {
    const uint8_t* p;
    if (!Bytes(16, &p)) return false;
    g->Data1 = Get32(p);
    g->Data2 = Get16(p + 4);
    g->Data3 = Get16(p + 6);
    std::memcpy(g->Data4, p + 8, 8);
    return true;
}

// For callers that take no bulk pieces: a header announcing any is refused. Kind and length may
// already be set by then, so use them only when the result is true.
bool ParseHeader(const uint8_t (&header)[kHeaderSize], Kind* kind, uint32_t* length) {
    uint32_t bulk = 0;
    return ParseHeader(header, kind, length, &bulk) && bulk == 0;
}

bool ParseHeader(const uint8_t (&header)[kHeaderSize], Kind* kind, uint32_t* length, uint32_t* bulkPieces) {
    // The fields lie at offsets 0 (magic), 4 (kind), 8 (length) and 12 (bulk count). Checking the
    // kind first makes the cast below yield only a known one.
    if (Get32(header) != kMagic || !KnownKind(Get32(header + 4)) || Get32(header + 12) > kMaxBulkPieces) return false;
    *kind = static_cast<Kind>(Get32(header + 4));
    *length = Get32(header + 8);
    *bulkPieces = Get32(header + 12);
    return *length <= kMaxMessage;
}

void PutHeader(uint8_t (&header)[kHeaderSize], Kind kind, uint32_t length, uint32_t bulkPieces) {
    Put32(header, kMagic);
    Put32(header + 4, static_cast<uint32_t>(kind));
    Put32(header + 8, length);
    Put32(header + 12, bulkPieces);
}

// An object reference takes 24 bytes, 8 for the oid and 16 for the iid; ReadObjRef relies on this
// order.
void WriteObjRef(Writer& w, const ObjRef& ref) {
    w.U64(ref.oid);
    w.Guid(ref.iid);
}

bool ReadObjRef(Reader& r, ObjRef* ref) { return r.U64(&ref->oid) && r.Guid(&ref->iid); }

// ---- Client side --------------------------------------------------------------------------------

HRESULT EncodeInputs(const MethodDesc& method, void** frame, Writer& w) {
    if (!method.params.empty() && frame == nullptr) return E_POINTER;
    // Check every argument first, so that nothing half-built is sent.
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamDesc& p = method.params[i];
        // This covers pure out parameters too, because DecodeOutputs later writes through these
        // pointers without testing them.
        if (p.type.byRef && *static_cast<void**>(frame[i]) == nullptr) return E_POINTER;
        // An array that is only [out] is not looked at, since the caller need not have set it.
        if (p.type.base == BaseType::Array && (p.flags & kParamIn)) {
            SAFEARRAY* sa = p.type.byRef ? **static_cast<SAFEARRAY***>(frame[i]) : *static_cast<SAFEARRAY**>(frame[i]);
            HRESULT hr = CheckArray(sa, p.type);
            if (FAILED(hr)) return hr;
        }
    }
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamDesc& p = method.params[i];
        if (!(p.flags & kParamIn)) continue;
        // An entry of frame points to the argument. For a by-reference parameter the argument is
        // itself a pointer, so one more step leads to the value, and the switch can treat both
        // alike.
        void* arg = p.type.byRef ? *static_cast<void**>(frame[i]) : frame[i];
        switch (p.type.base) {
            case BaseType::Long: w.I32(*static_cast<LONG*>(arg)); break;
            case BaseType::Double: w.F64(*static_cast<double*>(arg)); break;
            case BaseType::Bstr: WriteBstr(w, *static_cast<BSTR*>(arg)); break;
            case BaseType::Array: WriteArray(w, *static_cast<SAFEARRAY**>(arg)); break;
        }
    }
    return S_OK;
}

HRESULT DecodeOutputs(const MethodDesc& method, const std::shared_ptr<const oleauto::Library>& library, Reader& r,
                      void** frame) {
    // Results are stored as they are read, so a failure halfway leaves the earlier out parameters
    // already replaced.
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamDesc& p = method.params[i];
        if (!(p.flags & kParamOut)) continue;
        void* arg = *static_cast<void**>(frame[i]);  // out parameters are pointers
        switch (p.type.base) {
            case BaseType::Long: {
                int32_t v;
                if (!r.I32(&v)) return RPC_E_INVALID_DATA;
                *static_cast<LONG*>(arg) = v;
                break;
            }
            case BaseType::Double: {
                double v;
                if (!r.F64(&v)) return RPC_E_INVALID_DATA;
                *static_cast<double*>(arg) = v;
                break;
            }
            case BaseType::Bstr: {
                BSTR v;
                if (!ReadBstr(r, &v)) return RPC_E_INVALID_DATA;
                BSTR* target = static_cast<BSTR*>(arg);
                // Only an [in, out] target holds a string to free; a pure [out] one may be
                // uninitialized. The new string has been read by now, so bad data leaves the old
                // one in place.
                if (p.flags & kParamIn) SysFreeString(*target);
                *target = v;
                break;
            }
            case BaseType::Array: {
                ArrayImage image;
                if (!ReadArray(r, p.type, &image)) return RPC_E_INVALID_DATA;
                SAFEARRAY** target = static_cast<SAFEARRAY**>(arg);
                // As with strings, the old value counts only for [in, out]; otherwise it may be
                // garbage and must not be touched.
                SAFEARRAY* mine = (p.flags & kParamIn) ? *target : nullptr;
                if (!image.present) {
                    if (mine != nullptr) DestroyArray(mine);
                    *target = nullptr;
                } else if (SameShape(mine, image, p.type)) {
                    // Copying into the caller's own array keeps its descriptor and data address,
                    // so pointers the caller holds to the elements stay good.
                    if (image.bytes != 0) std::memcpy(mine->pvData, image.data, image.bytes);
                } else {
                    IRecordInfo* info = nullptr;
                    // The new array takes over the record info object of the old one, so the
                    // caller still finds the same one after the call.
                    if (mine != nullptr && p.type.element == VT_RECORD) SafeArrayGetRecordInfo(mine, &info);
                    SAFEARRAY* made = MakeArray(image, p.type, library, info);
                    if (info != nullptr) info->Release();
                    if (made == nullptr) return E_OUTOFMEMORY;
                    // The old array goes only after the new one exists, so running out of memory
                    // leaves the caller's array intact.
                    if (mine != nullptr) DestroyArray(mine);
                    *target = made;
                }
                break;
            }
        }
    }
    // Leftover bytes mean that the two ends disagree about the parameters, so the call fails
    // although the outputs are already stored.
    return r.left() == 0 ? S_OK : RPC_E_INVALID_DATA;
}

// ---- Server side --------------------------------------------------------------------------------

StubFrame::StubFrame(const MethodDesc& method, std::shared_ptr<const oleauto::Library> library)
    : method_(method), library_(std::move(library)), slots_(method.params.size()), frame_(method.params.size()) {
    // Builds the argument list in the form EncodeInputs reads: each entry points to the value in
    // its slot or, for by-reference parameters, to a pointer to it. The entries are addresses
    // inside slots_, so that vector must not be resized afterwards.
    for (size_t i = 0; i < method.params.size(); ++i) {
        const ParamDesc& p = method.params[i];
        Slot& s = slots_[i];
        void* value = nullptr;
        switch (p.type.base) {
            case BaseType::Long: value = &s.l; break;
            case BaseType::Double: value = &s.d; break;
            case BaseType::Bstr: value = &s.b; break;
            case BaseType::Array: value = &s.sa; break;
        }
        if (p.type.byRef) {
            s.pointer = value;
            frame_[i] = &s.pointer;
        } else {
            frame_[i] = value;
        }
    }
}

// The frame owns whatever the slots hold at the end, including strings and arrays the method put
// there.
StubFrame::~StubFrame() {
    for (Slot& s : slots_) {
        SysFreeString(s.b);
        if (s.view != nullptr) {
            DestroyViewSlot(s.sa, s.view, s.viewData);
        } else {
            DestroyArray(s.sa);
        }
    }
}

HRESULT StubFrame::DecodeInputs(Reader& r) {
    for (size_t i = 0; i < method_.params.size(); ++i) {
        const ParamDesc& p = method_.params[i];
        // Pure [out] parameters are not in the request; their slots stay as they were constructed.
        if (!(p.flags & kParamIn)) continue;
        Slot& s = slots_[i];
        switch (p.type.base) {
            case BaseType::Long: {
                int32_t v;
                if (!r.I32(&v)) return RPC_E_INVALID_DATA;
                s.l = v;
                break;
            }
            case BaseType::Double:
                if (!r.F64(&s.d)) return RPC_E_INVALID_DATA;
                break;
            case BaseType::Bstr:
                if (!ReadBstr(r, &s.b)) return RPC_E_INVALID_DATA;
                break;
            case BaseType::Array: {
                ArrayImage image;
                if (!ReadArray(r, p.type, &image)) return RPC_E_INVALID_DATA;
                if (image.present) {
                    // [in] and [in, out] alike: the method works on the elements in the
                    // message, and [in, out] ones go back from there.
                    s.sa = MakeArrayView(image, p.type, library_);
                    if (s.sa == nullptr) return E_OUTOFMEMORY;
                    // Remembered apart from s.sa, because the method may replace the array or its
                    // data and the destructor has to tell the cases apart.
                    s.view = s.sa;
                    s.viewData = s.sa->pvData;
                }
                break;
            }
        }
    }
    return r.left() == 0 ? S_OK : RPC_E_INVALID_DATA;
}

// Large strings and arrays are only referenced by the writer, and an untouched view still lies in
// the request. Both this frame and the request's memory must therefore stay until the reply has
// been sent.
void StubFrame::EncodeOutputs(Writer& w) {
    for (size_t i = 0; i < method_.params.size(); ++i) {
        const ParamDesc& p = method_.params[i];
        if (!(p.flags & kParamOut)) continue;
        Slot& s = slots_[i];
        switch (p.type.base) {
            case BaseType::Long: w.I32(s.l); break;
            case BaseType::Double: w.F64(s.d); break;
            case BaseType::Bstr: WriteBstr(w, s.b); break;
            case BaseType::Array:
                // An array of another type than declared does not go back.
                WriteArray(w, SUCCEEDED(CheckArray(s.sa, p.type)) ? s.sa : nullptr);
                break;
        }
    }
}

}  // namespace zwin::com::wire
