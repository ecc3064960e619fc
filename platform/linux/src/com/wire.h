// Messages between COM clients and servers of the Linux layer, and the type-library
// marshaler's encoding of call frames.  Every value is written with an explicit width in
// little-endian order; nothing is copied as a struct, so a 64-bit client and a 32-bit
// server agree.  See rpc.cpp for the protocol as a whole.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oleauto/typelib.h"
#include "zwin/oleauto.h"

namespace zwin::com::wire {

constexpr uint32_t kMagic = 0x4D4F435A;  // "ZCOM"
constexpr size_t kHeaderSize = 16;
// No message may be longer; a larger announced length closes the connection.
constexpr uint32_t kMaxMessage = 64u << 20;
constexpr uint16_t kMaxDims = 8;

enum class Kind : uint32_t {
    Activate = 1,        // client: clsid, iid                  server: hr [, objref]
    QueryInterface = 2,  // client: oid, iid                    server: hr [, objref]
    Release = 3,         // client: oid, count                  server: hr
    Call = 4,            // client: oid, iid, slot, inputs      server: hr, has outputs [, outputs]
    Reply = 5,
};

bool KnownKind(uint32_t kind);

// Builds a message body.  Large byte blocks are not copied but referenced, so the caller
// keeps them alive until the message is sent.
class Writer {
public:
    void U8(uint8_t v) { Raw(&v, 1); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void U64(uint64_t v);
    void F64(double v);
    void Guid(const GUID& g);
    void Bytes(const void* data, size_t size);  // referenced when large
    void Raw(const void* data, size_t size);    // always copied
    void Align(size_t boundary);                // zero bytes up to a multiple of boundary

    size_t size() const { return size_; }
    // The header for this body and the pieces to send, in order.
    std::vector<iovec> Pieces(Kind kind, uint8_t (&header)[kHeaderSize]) const;

private:
    struct Piece {
        size_t offset;  // into small_, or
        const void* external;
        size_t size;
    };
    std::vector<uint8_t> small_;
    std::vector<Piece> pieces_;
    size_t size_ = 0;
};

// Reads a message body; every read checks the remaining length first and a failed read
// leaves the reader failed.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : start_(data), p_(data), left_(size) {}
    bool U8(uint8_t* v);
    bool U16(uint16_t* v);
    bool U32(uint32_t* v);
    bool I32(int32_t* v);
    bool U64(uint64_t* v);
    bool F64(double* v);
    bool Guid(GUID* g);
    bool Bytes(size_t size, const uint8_t** data);
    bool Align(size_t boundary);  // skips the writer's padding
    size_t left() const { return left_; }
    bool ok() const { return ok_; }
    bool Fail() { return ok_ = false; }

private:
    const uint8_t* start_;
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

// Parses a header; false when the magic, the kind or the length is not acceptable.
bool ParseHeader(const uint8_t (&header)[kHeaderSize], Kind* kind, uint32_t* length);
// The transport's form: the last word counts the body's pieces that lie in shared memory
// (at most kMaxBulkPieces; 0 for a message entirely in the socket).
constexpr uint32_t kMaxBulkPieces = 16;
bool ParseHeader(const uint8_t (&header)[kHeaderSize], Kind* kind, uint32_t* length, uint32_t* bulkPieces);
void PutHeader(uint8_t (&header)[kHeaderSize], Kind kind, uint32_t length, uint32_t bulkPieces);

struct ObjRef {
    uint64_t oid = 0;
    GUID iid{};
};
void WriteObjRef(Writer& w, const ObjRef& ref);
bool ReadObjRef(Reader& r, ObjRef* ref);

// ---- Call frames ------------------------------------------------------------------------------

// Client side: the [in] and [in, out] values of a call.  E_POINTER for a null pointer the
// method needs.  The writer references array data of the frame.
HRESULT EncodeInputs(const oleauto::MethodDesc& method, void** frame, Writer& w);
// Client side: stores the [out] and [in, out] values into the caller's frame.  An
// [in, out] array that comes back with the shape it went out with keeps its descriptor
// and is filled in; otherwise the caller's array is replaced.  RPC_E_INVALID_DATA when
// the reply does not match the method.
HRESULT DecodeOutputs(const oleauto::MethodDesc& method, const std::shared_ptr<const oleauto::Library>& library,
                      Reader& r, void** frame);

// Server side: the storage of one call's arguments and the frame over it.  It owns every
// string and array in it and frees them when destroyed.  The data of an [in] or [in, out]
// array is not copied: the array (FADF_STATIC) lies in the message, where the method may
// write to it.  The message must therefore be writable and outlive the frame, and the
// outputs encoded from the frame refer to it until they are sent.
class StubFrame {
public:
    StubFrame(const oleauto::MethodDesc& method, std::shared_ptr<const oleauto::Library> library);
    ~StubFrame();
    StubFrame(const StubFrame&) = delete;
    StubFrame& operator=(const StubFrame&) = delete;

    // RPC_E_INVALID_DATA when the message does not hold the method's inputs exactly.
    HRESULT DecodeInputs(Reader& r);
    // The writer refers to the frame's array data: the frame must outlive the sending.
    void EncodeOutputs(Writer& w);
    void** frame() { return frame_.data(); }

private:
    struct Slot {
        LONG l = 0;
        double d = 0;
        BSTR b = nullptr;
        SAFEARRAY* sa = nullptr;
        void* pointer = nullptr;    // what a by-reference parameter receives
        SAFEARRAY* view = nullptr;  // the array made over the message, and its data
        const void* viewData = nullptr;
    };
    const oleauto::MethodDesc& method_;
    std::shared_ptr<const oleauto::Library> library_;
    std::vector<Slot> slots_;
    std::vector<void*> frame_;
};

}  // namespace zwin::com::wire
