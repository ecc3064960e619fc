// Type libraries of the Linux layer: the parsed form of a library file, the registered
// libraries, and record information.  The marshaler reads interface descriptions here.
//
// File format (text, written by interface/tools/zantrel_tlbgen.py), one item per line:
//   zwin-typelib 1
//   library {LIBID} <major>.<minor> <lcid> <name> "<description>"
//   record {GUID} <name> <size> <field count>        followed by:  field <name> i4
//   interface {IID} <name> IUnknown oleautomation|none <method count> "<description>"
//     method <slot> <name> <param count>               followed by:  param in|out|inout <type> <name>
//   coclass {CLSID} <name> <interface count> "<description>"  followed by:  implements <name> default|none
//   end
// Parameter types: i4, r8, bstr, sa(i4), sa(r8), sa(record:<GUID without braces>), each
// optionally followed by '*'.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zwin/oleauto.h"

namespace zwin::oleauto {

enum class BaseType : uint8_t { Long, Double, Bstr, Array };

struct RecordDesc {
    GUID guid{};
    std::string name;
    ULONG size = 0;
    std::vector<std::pair<std::string, VARTYPE>> fields;
};

struct ParamType {
    BaseType base = BaseType::Long;
    bool byRef = false;
    VARTYPE element = VT_EMPTY;          // arrays: VT_I4, VT_R8 or VT_RECORD
    const RecordDesc* record = nullptr;  // arrays of VT_RECORD
};

enum ParamFlags : uint8_t { kParamIn = 1, kParamOut = 2 };

struct ParamDesc {
    uint8_t flags = 0;
    ParamType type;
    std::string name;
};

struct MethodDesc {
    unsigned slot = 0;
    std::string name;
    std::vector<ParamDesc> params;
};

struct InterfaceDesc {
    GUID iid{};
    std::string name;
    bool automation = false;
    std::string doc;
    std::vector<MethodDesc> methods;  // slots 3, 4, ... in order
    const MethodDesc* Method(unsigned slot) const {
        return slot >= 3 && slot - 3 < methods.size() ? &methods[slot - 3] : nullptr;
    }
};

struct CoclassDesc {
    GUID clsid{};
    std::string name;
    std::string doc;
};

struct Library {
    GUID libid{};
    WORD major = 0;
    WORD minor = 0;
    LCID lcid = 0;
    std::string name;
    std::string doc;
    std::string path;
    std::vector<RecordDesc> records;
    std::vector<InterfaceDesc> interfaces;
    std::vector<CoclassDesc> coclasses;

    const RecordDesc* Record(REFGUID guid) const;
    const InterfaceDesc* Interface(REFIID iid) const;
};

// Parses library text; false with a reason when malformed.
bool ParseLibrary(const std::string& text, Library* library, std::string* error);

// Loads (and caches) a library file by its full path.  TYPE_E_CANTLOADLIBRARY when the file
// is missing or not a type library of this layer.
HRESULT LoadLibraryFile(const std::string& path, std::shared_ptr<const Library>* out);

// The registered library of that identifier: the highest minor version >= minor of the
// major version, the locale or its language or neutral, this bitness's platform first.
HRESULT LoadRegisteredLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, std::shared_ptr<const Library>* out);

// The description of an interface marshaled by the type-library marshaler: its registered
// library (HKCR\Interface\{iid}\TypeLib) and the interface in it.  E_NOINTERFACE when the
// interface has no such registration.
HRESULT FindInterfaceDescription(REFIID iid, std::shared_ptr<const Library>* library, const InterfaceDesc** desc);

// Record information over a record of a library (which it keeps alive); one reference.
IRecordInfo* NewRecordInfo(std::shared_ptr<const Library> library, const RecordDesc* record);

// True when the record information is this layer's own: its records hold only numbers, so
// RecordClear has nothing to free and an array of them need not be cleared record by record.
bool RecordsHoldOnlyNumbers(IRecordInfo* info);

}  // namespace zwin::oleauto
