// Type libraries: parsing the layer's library files, ITypeLib and IRecordInfo over them,
// registration under HKCR\TypeLib and HKCR\Interface, and the lookups the marshaler and
// GetRecordInfoFromGuids make through the registry.
#include "oleauto/typelib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/files.h"
#include "ref_counted.h"
#include "registry/store.h"
#include "text/guid.h"
#include "text/utf.h"
#include "zwin/bstr.h"
#include "zwin/registry.h"

namespace zwin::oleauto {

using text::GuidToString;
using text::ParseGuid;

// Linear search in file order. The parser does not refuse a repeated GUID, so the first of two
// equal ones is found. The pointer leads into this Library, so a caller has to hold the Library
// for as long as it uses the result.
const RecordDesc* Library::Record(REFGUID guid) const {
    for (const RecordDesc& r : records) {
        if (r.guid == guid) return &r;
    }
    return nullptr;
}

// Searched like Record, with the same tie to the Library's lifetime. Null means that the library
// does not describe the interface, which FindInterfaceDescription turns into E_NOINTERFACE.
const InterfaceDesc* Library::Interface(REFIID iid) const {
    for (const InterfaceDesc& i : interfaces) {
        if (i.iid == iid) return &i;
    }
    return nullptr;
}

// ---- Parsing --------------------------------------------------------------------------------
namespace {

// Bounds on what a library file can make the parser allocate. The file limit is 1048576 bytes.
// kMaxItems caps each list by itself: records, interfaces, coclasses, the fields of one record and
// the methods of one interface.
constexpr size_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxItems = 4096;
constexpr size_t kMaxParams = 32;

// A cursor over one line, read from left to right with one token per call. Callers join the calls
// with &&, so the first mismatch ends the line. A failed call may already have moved the cursor:
// Number and Guid consume the word before judging it, so a token cannot be tried again as
// something else. The text is held by reference and must outlive the object.
class Line {
public:
    explicit Line(const std::string& text) : text_(text) {}

    bool Word(std::string* out) {
        SkipBlanks();
        // A quote at the start of a token is refused, so a quoted text has to be taken with Quoted
        // and cannot pass for a name. Only the space separates words; a tab would become part of
        // one.
        if (pos_ >= text_.size() || text_[pos_] == '"') return false;
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ') ++pos_;
        *out = text_.substr(start, pos_ - start);
        return true;
    }
    bool Number(unsigned long* out, int base = 10) {
        std::string w;
        if (!Word(&w) || w.empty()) return false;
        // strtoul sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would look like a failure here.
        errno = 0;
        char* end = nullptr;
        *out = std::strtoul(w.c_str(), &end, base);
        // The whole word must be a number: "12x" stops at the x and fails. strtoul would accept
        // "-1" and wrap it to a huge value, hence the test of the first character.
        return errno == 0 && end != nullptr && *end == '\0' && w[0] != '-';
    }
    bool Guid(GUID* out) {
        std::string w;
        return Word(&w) && ParseGuid(w, out);
    }
    bool Quoted(std::string* out) {
        SkipBlanks();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        ++pos_;
        out->clear();
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return true;
            if (c == '\\' && pos_ < text_.size()) c = text_[pos_++];
            *out += c;
        }
        return false;
    }
    // Trailing spaces are allowed. The item parsers call this last, so that a line with surplus
    // tokens is refused instead of being half understood.
    bool AtEnd() {
        SkipBlanks();
        return pos_ >= text_.size();
    }

private:
    void SkipBlanks() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }
    const std::string& text_;
    size_t pos_ = 0;
};

// Turns a type word of a param line into a ParamType. The library is needed because a record array
// names its record by GUID, which must resolve among the records parsed so far.
bool ParseParamType(const std::string& word, const Library& lib, ParamType* type) {
    std::string t = word;
    // One trailing star means by reference and is cut off before the base type is compared. For
    // "i4**" the remainder is "i4*", which matches no type, so double pointers are refused.
    type->byRef = !t.empty() && t.back() == '*';
    if (type->byRef) t.pop_back();
    if (t == "i4") {
        type->base = BaseType::Long;
    } else if (t == "r8") {
        type->base = BaseType::Double;
    } else if (t == "bstr") {
        type->base = BaseType::Bstr;
    } else if (t == "sa(i4)") {
        type->base = BaseType::Array;
        type->element = VT_I4;
    } else if (t == "sa(r8)") {
        type->base = BaseType::Array;
        type->element = VT_R8;
    } else if (t.compare(0, 10, "sa(record:") == 0 && t.back() == ')') {
        GUID guid;
        // The prefix "sa(record:" has 10 characters and the closing parenthesis 1. With a
        // 36-character GUID the word is 47 long, and 47 - 11 = 36 characters are cut out from
        // position 10. The file writes the GUID without braces, so they are added here.
        if (!ParseGuid("{" + t.substr(10, t.size() - 11) + "}", &guid)) return false;
        type->base = BaseType::Array;
        type->element = VT_RECORD;
        type->record = lib.Record(guid);
        if (type->record == nullptr) return false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Works in two steps: gather the lines that matter, then walk them with the index at, where an
// item's header line states how many lines belong to it. The library is filled along the way, so
// after a false return it holds a partial result and has to be thrown away, as LoadLibraryFile
// does.
bool ParseLibrary(const std::string& text, Library* lib, std::string* error) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // getline leaves the carriage return of a CRLF file on the line, where it would become
        // part of the last word and make "end" unrecognizable.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A comment needs its # in the first column. After a leading space the # is read as a
        // keyword and the file fails with "unknown item".
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
        // 4096 * 4 = 16384 lines are kept at most; comments and empty lines do not count.
        if (lines.size() > kMaxItems * 4) {
            *error = "too many lines";
            return false;
        }
    }
    size_t at = 0;
    // The number reported counts kept lines from 1, so it runs behind the line number in the file
    // once a comment or an empty line has been dropped. Returning false lets callers write return
    // fail(...).
    auto fail = [&](const char* why) {
        *error = std::string(why) + " at item " + std::to_string(at + 1);
        return false;
    };
    if (lines.empty() || lines[0] != "zwin-typelib 1") return fail("not a type library");
    at = 1;
    {
        if (at >= lines.size()) return fail("no library line");
        Line l(lines[at]);
        std::string kw, version;
        unsigned long lcid;
        // The locale is written in hexadecimal, as it is in the registry's key names: 409 is read
        // as 0x409. The other numbers of the format are decimal.
        if (!l.Word(&kw) || kw != "library" || !l.Guid(&lib->libid) || !l.Word(&version) || !l.Number(&lcid, 16) ||
            !l.Word(&lib->name) || !l.Quoted(&lib->doc) || !l.AtEnd())
            return fail("bad library line");
        unsigned major = 0, minor = 0;
        char dot = 0;
        std::istringstream v(version);
        // Both parts are decimal here, but VersionText writes them in hexadecimal: version 1.10 of
        // a file is registered under the key 1.a. The range check comes before the casts below,
        // which would cut larger values down to 16 bits.
        if (!(v >> major >> dot >> minor) || dot != '.' || major > 0xFFFF || minor > 0xFFFF)
            return fail("bad version");
        lib->major = static_cast<WORD>(major);
        lib->minor = static_cast<WORD>(minor);
        lib->lcid = static_cast<LCID>(lcid);
        ++at;
    }
    // Records first pass is not needed: a parameter may name only records declared before it.
    while (at < lines.size()) {
        Line l(lines[at]);
        std::string kw;
        // A line made up of spaces gets past the filter for empty lines and ends up here.
        if (!l.Word(&kw)) return fail("empty item");
        // "end" must be the last kept line and stand alone. This is the one successful way out of
        // the function, so a file cut off before it is refused.
        if (kw == "end") return l.AtEnd() && at + 1 == lines.size() ? true : fail("text after end");
        if (kw == "record") {
            RecordDesc r;
            unsigned long size, count;
            if (!l.Guid(&r.guid) || !l.Word(&r.name) || !l.Number(&size) || !l.Number(&count) || !l.AtEnd() ||
                count > kMaxItems || lib->records.size() >= kMaxItems)
                return fail("bad record");
            ++at;
            ULONG offset = 0;
            // f counts the fields while at moves over their lines, so after the loop at already
            // stands on the next item. The interface branch leaves at in the same position.
            for (unsigned long f = 0; f < count; ++f, ++at) {
                if (at >= lines.size()) return fail("missing field");
                Line fl(lines[at]);
                std::string fkw, name, type;
                if (!fl.Word(&fkw) || fkw != "field" || !fl.Word(&name) || !fl.Word(&type) || !fl.AtEnd())
                    return fail("bad field");
                // Records hold 32-bit words only, so that they lie alike in 32-bit and
                // 64-bit processes and cross between them as they are.
                if (type != "i4") return fail("bad field type");
                const ULONG width = 4;
                offset += width;
                r.fields.emplace_back(name, VT_I4);
            }
            // The size stated in the header must equal the sum of the fields: three i4 fields need
            // 12. A record without fields is refused, so record sizes are above zero, which
            // RecordCreate relies on when it allocates.
            if (count == 0 || offset != size) return fail("record size does not match its fields");
            r.size = static_cast<ULONG>(size);
            lib->records.push_back(std::move(r));
        } else if (kw == "interface") {
            InterfaceDesc i;
            std::string base, flags;
            unsigned long count;
            // IUnknown is the one base accepted, so the methods listed for an interface are its
            // complete set beyond the three of IUnknown.
            if (!l.Guid(&i.iid) || !l.Word(&i.name) || !l.Word(&base) || base != "IUnknown" || !l.Word(&flags) ||
                !l.Number(&count) || !l.Quoted(&i.doc) || !l.AtEnd() || count > kMaxItems ||
                lib->interfaces.size() >= kMaxItems)
                return fail("bad interface");
            // Another word in this place is no error. It leaves the interface unmarked, and
            // Register then writes no Interface key for it.
            i.automation = flags == "oleautomation";
            ++at;
            for (unsigned long m = 0; m < count; ++m) {
                if (at >= lines.size()) return fail("missing method");
                Line ml(lines[at]);
                MethodDesc md;
                std::string mkw;
                unsigned long slot, params;
                // Slots 0 to 2 belong to QueryInterface, AddRef and Release, so method m must
                // state slot 3 + m: the first is 3, the second 4. A gap or a changed order is
                // refused, which keeps a method's position in the list and its vtable slot in
                // step.
                if (!ml.Word(&mkw) || mkw != "method" || !ml.Number(&slot) || slot != 3 + m || !ml.Word(&md.name) ||
                    !ml.Number(&params) || !ml.AtEnd() || params > kMaxParams)
                    return fail("bad method");
                md.slot = static_cast<unsigned>(slot);
                ++at;
                for (unsigned long p = 0; p < params; ++p, ++at) {
                    if (at >= lines.size()) return fail("missing parameter");
                    Line pl(lines[at]);
                    ParamDesc pd;
                    std::string pkw, dir, type;
                    if (!pl.Word(&pkw) || pkw != "param" || !pl.Word(&dir) || !pl.Word(&type) || !pl.Word(&pd.name) ||
                        !pl.AtEnd())
                        return fail("bad parameter");
                    // An unknown direction word gives 0, which the next line reports together with
                    // an unknown type.
                    pd.flags = dir == "in" ? kParamIn : dir == "out" ? kParamOut : dir == "inout" ? (kParamIn | kParamOut) : 0;
                    if (pd.flags == 0 || !ParseParamType(type, *lib, &pd.type)) return fail("bad parameter type");
                    // A result can only come back through a pointer, so "out i4" fails and "out
                    // i4*" passes. The same holds for inout.
                    if ((pd.flags & kParamOut) && !pd.type.byRef) return fail("out parameter is not a pointer");
                    md.params.push_back(std::move(pd));
                }
                i.methods.push_back(std::move(md));
            }
            lib->interfaces.push_back(std::move(i));
        } else if (kw == "coclass") {
            CoclassDesc c;
            unsigned long count;
            if (!l.Guid(&c.clsid) || !l.Word(&c.name) || !l.Number(&count) || !l.Quoted(&c.doc) || !l.AtEnd() ||
                count > kMaxItems || lib->coclasses.size() >= kMaxItems)
                return fail("bad coclass");
            // The count lines after the header are stepped over without being looked at; a
            // CoclassDesc takes its values from the header alone. count is at most 4096 here, so
            // the sum cannot wrap.
            at += 1 + count;
            if (at > lines.size()) return fail("missing implements");
            lib->coclasses.push_back(std::move(c));
        } else {
            return fail("unknown item");
        }
    }
    // Reached when the lines run out before an "end" item.
    return fail("no end");
}

// ---- Loading and the cache ------------------------------------------------------------------
namespace {

// One parsed file, with the modification time and size it had when it was read. LoadLibraryFile
// compares both to decide whether the parsed form still stands for the file.
struct CachedFile {
    struct timespec mtime{};
    off_t size = 0;
    std::shared_ptr<const Library> library;
};

// Guards the map returned by Cache; hold it for every access. The libraries themselves are const
// once stored and are shared without the lock.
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
    // For a method Add in slot 3 with an in i4 and an out i4* the text is "3 Add(in i4,out i4*);".
    // Method names count, parameter names do not. The result is compared as a plain string, so a
    // change of spacing or order here must be made in the compiled signatures too.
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
                        // The record's size goes into the text besides its GUID, so two layouts
                        // under one GUID compare as different.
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
        // Interfaces without compiled frames, or whose frames carry no signature, are not checked.
        // One mismatch is enough to refuse the whole library.
        if (frames != nullptr && frames->signature != nullptr && Signature(itf) != frames->signature) return false;
    }
    return true;
}

}  // namespace

// Returns the parsed library for a path, from the cache while the file looks unchanged. An
// unreadable file, a syntax error and a clash with compiled interfaces come out as the same code,
// and the parser's error text is dropped. Failures are not cached, so the next call tries again.
HRESULT LoadLibraryFile(const std::string& path, std::shared_ptr<const Library>* out) {
    out->reset();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFileSize)
        return TYPE_E_CANTLOADLIBRARY;
    {
        // The lock covers the lookup alone and is free while the file is read and parsed. Two
        // threads may therefore parse the same file at once; the later one replaces the entry, and
        // both results stay valid through their shared pointers.
        std::lock_guard<std::mutex> lock(CacheMutex());
        auto it = Cache().find(path);
        // Nanoseconds are compared as well, so that a file rewritten with equal size within one
        // second is still noticed where the file system records such times.
        if (it != Cache().end() && it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
            *out = it->second.library;
            return S_OK;
        }
    }
    std::string text;
    // The limit is handed on again because the file may have grown since the stat above.
    if (!platform::ReadRegularFile(path.c_str(), &text, kMaxFileSize)) return TYPE_E_CANTLOADLIBRARY;
    auto lib = std::make_shared<Library>();
    std::string error;
    if (!ParseLibrary(text, lib.get(), &error) || !MatchesCompiledInterfaces(*lib)) return TYPE_E_CANTLOADLIBRARY;
    lib->path = path;
    std::lock_guard<std::mutex> lock(CacheMutex());
    // The entry carries the time and size taken before the read. If the file was replaced in
    // between, the next stat differs from them and the file is parsed again.
    Cache()[path] = CachedFile{st.st_mtim, st.st_size, lib};
    *out = lib;
    return S_OK;
}

// ---- Registry helpers -----------------------------------------------------------------------
namespace {

#if defined(__LP64__) || defined(_LP64)
// Names of the platform subkeys below a version's locale key. Registration writes the one of this
// process's pointer width; LoadRegisteredLibrary falls back to the other, since the library file
// is text and reads the same in both.
constexpr const char* kOwnPlatform = "win64";
constexpr const char* kOtherPlatform = "win32";
#else
constexpr const char* kOwnPlatform = "win32";
constexpr const char* kOtherPlatform = "win64";
#endif

// Lowercase, without prefix or leading zeros: 10 becomes "a" and 0x409 becomes "409". Versions and
// locales in registry key names are built with it, so writing and lookup have to share this form.
std::string Hex(unsigned long v) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx", v);
    return text;
}

// Writes one value below HKEY_CLASSES_ROOT; a null name means the key's default value.
// RegCreateKeyExA opens an existing key or creates it along with missing parents, so callers need
// not build the path step by step.
bool SetString(const std::string& key, const char* name, const std::string& value) {
    HKEY h;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &h, nullptr) != ERROR_SUCCESS)
        return false;
    // The size of a REG_SZ value includes the terminating null, hence the + 1.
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
        // A failed open leaves null, which ok reports and which keeps the destructor from closing
        // a handle that was not opened.
        if (RegOpenKeyExA(parent, key.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~OpenKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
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
    // One byte is held back for the terminator written below, because a stored string need not end
    // in one. A value longer than 4095 bytes makes the query fail and counts as absent.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS s = RegQueryValueExA(h.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (s != ERROR_SUCCESS || type != REG_SZ) return false;
    buffer[size] = '\0';
    *value = buffer;
    return true;
}

// The names of the subkeys of an open key.
std::vector<std::string> SubkeysOf(HKEY key) {
    std::vector<std::string> names;
    // Enumeration runs by index until the first error, normally the end of the list. The names are
    // copied out before the caller acts on them, since deleting keys during the walk would shift
    // the indexes.
    for (DWORD i = 0;; ++i) {
        char name[MAX_PATH];
        // Goes in as the room in name and comes back as the length without the terminator, so it
        // must be set again for each key.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    return names;
}

// The form for a single value under HKEY_CLASSES_ROOT, with the same limits on length and type as
// the one above.
bool GetString(const std::string& key, const char* name, std::string* value) {
    HKEY h;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
    char buffer[4096];
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS s = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (s != ERROR_SUCCESS || type != REG_SZ) return false;
    buffer[size] = '\0';
    *value = buffer;
    return true;
}

bool KeyExists(const std::string& key) {
    HKEY h;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// A key that is missing gives an empty list, the same as a key without children. UnRegisterTypeLib
// asks KeyExists where the difference matters to it.
std::vector<std::string> Subkeys(const std::string& key) {
    const OpenKey h(HKEY_CLASSES_ROOT, key, KEY_READ);
    return h.ok() ? SubkeysOf(h.get()) : std::vector<std::string>();
}

bool DeleteTree(const std::string& key) {
    // Children go first, because RegDeleteKeyA refuses a key that still has subkeys. The first
    // failure stops the walk and leaves what is left of the tree in place.
    for (const std::string& sub : Subkeys(key)) {
        if (!DeleteTree(key + "\\" + sub)) return false;
    }
    const LSTATUS s = RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
    // A key that is already gone counts as deleted, so removal can be repeated after it was
    // interrupted.
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
}

// Both parts in hexadecimal: major 1 and minor 10 give "1.a". LoadRegisteredLibrary reads them
// back in base 16.
std::string VersionText(WORD major, WORD minor) { return Hex(major) + "." + Hex(minor); }

// Puts the working directory before a relative path, so that the registered path does not depend
// on where a later process runs. Parts such as ".." are kept as they are, and if the directory
// cannot be read the path comes back unchanged.
std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Writes the library's own keys first, then one Interface key per automation interface. The &&
// chains and the break stop at the first failed write. What was written before stays, so a failure
// can leave a partial registration.
HRESULT Register(const Library& lib, const std::string& fullPath, const std::string& helpDir) {
    const std::string libKey = "TypeLib\\" + GuidToString(lib.libid);
    const std::string verKey = libKey + "\\" + VersionText(lib.major, lib.minor);
    bool ok = SetString(verKey, nullptr, lib.doc.empty() ? lib.name : lib.doc) &&
              SetString(verKey + "\\FLAGS", nullptr, "0") && SetString(verKey + "\\HELPDIR", nullptr, helpDir) &&
              SetString(verKey + "\\" + Hex(lib.lcid) + "\\" + kOwnPlatform, nullptr, fullPath);
    for (const InterfaceDesc& i : lib.interfaces) {
        if (!ok) break;
        // Interfaces without the oleautomation flag get no entry, so FindInterfaceDescription will
        // not find them through this registration.
        if (!i.automation) continue;
        const std::string key = "Interface\\" + GuidToString(i.iid);
        // ProxyStubClsid32 names the type library marshaler, and the TypeLib subkey with its
        // Version leads back to this library. FindInterfaceDescription follows exactly these
        // values.
        ok = SetString(key, nullptr, i.name) &&
             SetString(key + "\\ProxyStubClsid32", nullptr, GuidToString(CLSID_PSOAInterface)) &&
             SetString(key + "\\TypeLib", nullptr, GuidToString(lib.libid)) &&
             SetString(key + "\\TypeLib", "Version", VersionText(lib.major, lib.minor));
    }
    return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

// ---- COM objects ----------------------------------------------------------------------------

BSTR AllocBstr(const std::string& text) {
    // The length is passed explicitly, so an empty text gives an empty BSTR and not null. Null
    // therefore means that memory ran out. The caller owns the string.
    const std::u16string wide = zwin::text::Widen(text);
    return SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
}

// Asked of record information to learn whether it is this layer's own (RecordsHoldOnlyNumbers).
// {6F0C2A71-94D3-4B6E-A2C8-1E5B7D903F42}
const IID kIID_NumbersOnlyRecord = {0x6F0C2A71, 0x94D3, 0x4B6E, {0xA2, 0xC8, 0x1E, 0x5B, 0x7D, 0x90, 0x3F, 0x42}};

// IRecordInfo over one RecordDesc. Since records are flat blocks of 32-bit integers, initializing,
// copying and creating come down to memory operations over record_->size bytes. A record type with
// strings or pointers would need RecordClear, RecordCopy and RecordDestroy changed together.
class RecordInfo final : public RefCounted<IRecordInfo> {
public:
    RecordInfo(std::shared_ptr<const Library> library, const RecordDesc* record)
        : library_(std::move(library)), record_(record) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // The private IID is answered with the same pointer as IRecordInfo; RecordsHoldOnlyNumbers
        // depends on that for its cast.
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
        std::memset(pvNew, 0, record_->size);
        return S_OK;
    }
    // The records of this layer hold only numbers: nothing to free.
    HRESULT STDMETHODCALLTYPE RecordClear(PVOID pvExisting) override {
        return pvExisting == nullptr ? E_INVALIDARG : S_OK;
    }
    HRESULT STDMETHODCALLTYPE RecordCopy(PVOID pvExisting, PVOID pvNew) override {
        if (pvExisting == nullptr || pvNew == nullptr) return E_INVALIDARG;
        // memmove permits source and destination to overlap, including a copy of a record onto
        // itself.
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
        // Without an array the call just reports how many names there are, so a caller can ask
        // first, allocate, and call again.
        if (rgBstrNames == nullptr) {
            *pcNames = n;
            return S_OK;
        }
        // *pcNames comes in as the room in the array and goes out as the number filled: with room
        // for 2 and 3 fields, 2 names are written. The caller frees the strings.
        const ULONG count = *pcNames < n ? *pcNames : n;
        for (ULONG i = 0; i < count; ++i) rgBstrNames[i] = AllocBstr(record_->fields[i].first);
        *pcNames = count;
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* other) override {
        // Equality is decided by GUID alone, so information obtained from another library object,
        // or from another implementation, can match.
        GUID g;
        return other != nullptr && SUCCEEDED(other->GetGuid(&g)) && g == record_->guid;
    }
    // calloc hands out zeroed memory, so a new record is in the state RecordInit would give it.
    // RecordDestroy releases it with free; the two must stay a pair.
    PVOID STDMETHODCALLTYPE RecordCreate() override { return std::calloc(1, record_->size); }
    HRESULT STDMETHODCALLTYPE RecordCreateCopy(PVOID pvSource, PVOID* ppvDest) override {
        if (pvSource == nullptr || ppvDest == nullptr) return E_INVALIDARG;
        *ppvDest = RecordCreate();
        if (*ppvDest == nullptr) return E_OUTOFMEMORY;
        return RecordCopy(pvSource, *ppvDest);
    }
    HRESULT STDMETHODCALLTYPE RecordDestroy(PVOID pvRecord) override {
        std::free(pvRecord);
        return S_OK;
    }

private:
    // Keeps the library alive, because record_ points into it. Giving up this reference would
    // leave record_ dangling.
    std::shared_ptr<const Library> library_;
    const RecordDesc* record_;
};

// ITypeLib over a shared, read-only Library. It answers counts, kinds, names and attributes;
// methods that would hand out an ITypeInfo or ITypeComp return E_NOTIMPL and set the result to
// null where a pointer for it was given.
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
        // Allocated with new and freed by ReleaseTLibAttr with delete, so a caller has to return
        // it through that method and not free it itself.
        auto* attr = new (std::nothrow) TLIBATTR{};
        if (attr == nullptr) return E_OUTOFMEMORY;
        attr->guid = library_->libid;
        attr->lcid = library_->lcid;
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
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
        std::string name, doc;
        // Index -1 stands for the library itself, as ITypeLib defines it. Other negative values
        // are rejected before the cast to UINT, which would turn them into huge indexes.
        if (index == -1) {
            name = library_->name;
            doc = library_->doc;
        } else if (index < 0 || Kind(static_cast<UINT>(index), &name, &doc) == TKIND_MAX) {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        // Each output is optional. Records carry no documentation text, so theirs comes back as an
        // empty string.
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
    // Maps the flat index of ITypeLib onto the three lists in the order records, interfaces,
    // coclasses. With 2 records and 3 interfaces, index 4 is reduced to 2, the third interface,
    // and index 5 to the first coclass. TKIND_MAX means out of range, and name is then untouched.
    TYPEKIND Kind(UINT index, std::string* name, std::string* doc = nullptr) const {
        if (index < library_->records.size()) {
            *name = library_->records[index].name;
            return TKIND_RECORD;
        }
        // The checks above guarantee that index is at least the size subtracted, so the unsigned
        // value cannot wrap. The subtraction after the interfaces works the same way.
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

// The Library behind an ITypeLib of this layer, or null.
const TypeLib* OwnTypeLib(ITypeLib* ptlib) {
    TLIBATTR* attr = nullptr;
    if (ptlib == nullptr || FAILED(ptlib->GetLibAttr(&attr))) return nullptr;
    ptlib->ReleaseTLibAttr(attr);
    // Gives null when the object is not a TypeLib of this code. The result is borrowed: no
    // reference is added, so it is usable while the caller holds ptlib.
    return dynamic_cast<const TypeLib*>(ptlib);
}

}  // namespace

// The record must belong to the library passed with it, since that shared pointer is what keeps it
// alive. Null means out of memory.
IRecordInfo* NewRecordInfo(std::shared_ptr<const Library> library, const RecordDesc* record) {
    return new (std::nothrow) RecordInfo(std::move(library), record);
}

bool RecordsHoldOnlyNumbers(IRecordInfo* info) {
    void* own = nullptr;
    if (info == nullptr || FAILED(info->QueryInterface(kIID_NumbersOnlyRecord, &own)) || own == nullptr) return false;
    // QueryInterface added a reference just to answer the question; it is given back at once. The
    // cast matches the IRecordInfo pointer that RecordInfo stores for the private IID.
    static_cast<IRecordInfo*>(own)->Release();
    return true;
}

// Goes from the registry to a parsed library in three steps: choose a version below the library's
// key, find a path by locale and platform, load that file. out is empty unless the result is S_OK.
HRESULT LoadRegisteredLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, std::shared_ptr<const Library>* out) {
    out->reset();
    const OpenKey libKey(HKEY_CLASSES_ROOT, "TypeLib\\" + GuidToString(libid), KEY_READ);
    if (!libKey.ok()) return TYPE_E_LIBNOTREGISTERED;
    std::string best;
    unsigned long bestMinor = 0;
    for (const std::string& version : SubkeysOf(libKey.get())) {
        char* end = nullptr;
        // Version keys are hexadecimal, so "1.a" gives major 1 and minor 10. Keys in which no dot
        // follows the first number are passed over.
        const unsigned long vMajor = std::strtoul(version.c_str(), &end, 16);
        if (end == nullptr || *end != '.') continue;
        const unsigned long vMinor = std::strtoul(end + 1, nullptr, 16);
        // The major version must match exactly, and the highest minor version not below the
        // requested one wins. With 1.0, 1.2 and 2.0 registered, a request for 1.1 takes 1.2.
        // best.empty() lets the first fit in even when its minor version is 0, the initial value
        // of bestMinor.
        if (vMajor == major && vMinor >= minor && (best.empty() || vMinor > bestMinor)) {
            best = version;
            bestMinor = vMinor;
        }
    }
    if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
    const OpenKey verKey(libKey.get(), best, KEY_READ);
    if (!verKey.ok()) return TYPE_E_LIBNOTREGISTERED;
    // From the exact locale to its primary language to neutral: 0x409 tries the keys 409, 9 and 0.
    const LCID candidates[] = {lcid, static_cast<LCID>(PRIMARYLANGID(lcid)), 0};
    for (LCID l : candidates) {
        for (const char* platform : {kOwnPlatform, kOtherPlatform}) {
            std::string path;
            if (GetString(verKey.get(), Hex(l) + "\\" + platform, nullptr, &path)) {
                // The first registered path decides. If its file does not load, the remaining
                // locales and platforms are not tried.
                return SUCCEEDED(LoadLibraryFile(path, out)) ? S_OK : TYPE_E_CANTLOADLIBRARY;
            }
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

// Finds the description of an interface by way of its registry entry. desc points into *library,
// so the caller must keep both together. Failures are reported as E_NOINTERFACE, whatever step
// they came from.
HRESULT FindInterfaceDescription(REFIID iid, std::shared_ptr<const Library>* library, const InterfaceDesc** desc) {
    *desc = nullptr;
    const OpenKey key(HKEY_CLASSES_ROOT, "Interface\\" + GuidToString(iid), KEY_READ);
    std::string proxy, libText, version;
    GUID libid;
    // An interface registered with a different proxy class is not described by a type library for
    // this purpose, so it is turned away before a file is touched. The comparison is on text, in
    // the form GuidToString writes.
    if (!key.ok() || !GetString(key.get(), "ProxyStubClsid32", nullptr, &proxy) ||
        proxy != GuidToString(CLSID_PSOAInterface) || !GetString(key.get(), "TypeLib", nullptr, &libText) ||
        !ParseGuid(libText, &libid))
        return E_NOINTERFACE;
    // Used when the TypeLib key has no Version value: 1.0, which the lookup also satisfies with a
    // higher minor version.
    unsigned long major = 1, minor = 0;
    if (GetString(key.get(), "TypeLib", "Version", &version)) {
        char* end = nullptr;
        major = std::strtoul(version.c_str(), &end, 16);
        minor = (end != nullptr && *end == '.') ? std::strtoul(end + 1, nullptr, 16) : 0;
    }
    // Locale 0 is asked for, so just the neutral entries of the library are considered.
    if (FAILED(LoadRegisteredLibrary(libid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, library)))
        return E_NOINTERFACE;
    *desc = (*library)->Interface(iid);
    return *desc != nullptr ? S_OK : E_NOINTERFACE;
}

}  // namespace zwin::oleauto

using namespace zwin::oleauto;

// Loads the file first and registers afterwards, so a file that does not parse leaves no trace in
// the registry. The result pointer is cleared before the other checks, so it is null on the
// failures that follow.
STDAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
    if (pptlib == nullptr) return E_INVALIDARG;
    *pptlib = nullptr;
    if (szFile == nullptr) return E_INVALIDARG;
    const std::string name = zwin::text::Narrow(szFile);
    const std::string path = FullPath(name);
    std::shared_ptr<const Library> library;
    HRESULT hr = LoadLibraryFile(path, &library);
    if (FAILED(hr)) return hr;
    // Under REGKIND_DEFAULT a name without a slash is registered and one with a path is not:
    // "a.tlb" is, "./a.tlb" is not. The test looks at the name as given, because path has been
    // completed by FullPath.
    const bool bare = name.find('/') == std::string::npos;
    if (regkind == REGKIND_REGISTER || (regkind == REGKIND_DEFAULT && bare)) {
        const size_t slash = path.rfind('/');
        // The file's directory serves as the help directory. For a file directly in the root the
        // cut would give an empty text, hence the "/".
        hr = Register(*library, path, slash == 0 ? "/" : path.substr(0, slash));
        if (FAILED(hr)) return hr;
    }
    *pptlib = new (std::nothrow) TypeLib(library);
    return *pptlib != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) { return LoadTypeLibEx(szFile, REGKIND_DEFAULT, pptlib); }

STDAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    // Registration needs the parsed Library, which an ITypeLib of another implementation cannot
    // supply; such an object is refused as an invalid argument.
    const TypeLib* own = OwnTypeLib(ptlib);
    if (own == nullptr || szFullPath == nullptr) return E_INVALIDARG;
    const std::string path = zwin::text::Narrow(szFullPath);
    std::string helpDir = szHelpDir != nullptr ? zwin::text::Narrow(szHelpDir) : std::string();
    // A null and an empty help directory are treated alike: the directory part of the library's
    // path takes their place.
    if (helpDir.empty()) {
        const size_t slash = path.rfind('/');
        helpDir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return Register(own->library(), path, helpDir);
}

// Undoes one platform entry of one version and locale, then removes the levels above it as far as
// nothing else uses them. Unlike loading, it takes the version, locale and platform exactly as
// given, with no fallback.
STDAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    const char* platform = syskind == SYS_WIN32 ? "win32" : syskind == SYS_WIN64 ? "win64" : nullptr;
    if (platform == nullptr) return E_INVALIDARG;
    const std::string libKey = "TypeLib\\" + GuidToString(libID);
    const std::string verKey = libKey + "\\" + VersionText(wVerMajor, wVerMinor);
    const std::string lcidKey = verKey + "\\" + Hex(lcid);
    const std::string platformKey = lcidKey + "\\" + platform;
    std::string path;
    // The path has to be read before the keys go, since it is the way to the list of interfaces. A
    // missing entry means that this combination is not registered.
    if (!GetString(platformKey, nullptr, &path)) return E_INVALIDARG;
    // The interfaces of the library, when its file can still be read.
    std::shared_ptr<const Library> library;
    if (SUCCEEDED(LoadLibraryFile(path, &library))) {
        for (const InterfaceDesc& i : library->interfaces) {
            const std::string key = "Interface\\" + GuidToString(i.iid);
            std::string owner;
            // An Interface key is removed only while its TypeLib value names this library; one
            // that another library has since claimed stays. A failure returns before the platform
            // key is deleted, so the call can be repeated.
            if (GetString(key + "\\TypeLib", nullptr, &owner) && owner == GuidToString(libID) && !DeleteTree(key))
                return TYPE_E_REGISTRYACCESS;
        }
    }
    if (!DeleteTree(platformKey)) return TYPE_E_REGISTRYACCESS;
    // Goes when the last platform is gone. If win32 and win64 were both registered, the other one
    // keeps the locale key in place.
    if (Subkeys(lcidKey).empty() && !DeleteTree(lcidKey)) return TYPE_E_REGISTRYACCESS;
    bool versionInUse = false;
    for (const std::string& sub : Subkeys(verKey)) {
        // FLAGS and HELPDIR belong to the version as a whole. Another subkey is a locale that is
        // still registered, and it keeps the version alive.
        if (sub != "FLAGS" && sub != "HELPDIR") versionInUse = true;
    }
    if (!versionInUse && !DeleteTree(verKey)) return TYPE_E_REGISTRYACCESS;
    // The library's key goes last, once no version is left below it.
    if (KeyExists(libKey) && Subkeys(libKey).empty() && !DeleteTree(libKey)) return TYPE_E_REGISTRYACCESS;
    return S_OK;
}

// Each call creates a new TypeLib object, but the parsed Library behind it is shared through the
// file cache.
STDAPI LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
    if (pptlib == nullptr) return E_INVALIDARG;
    *pptlib = nullptr;
    std::shared_ptr<const Library> library;
    HRESULT hr = LoadRegisteredLibrary(rguid, wVerMajor, wVerMinor, lcid, &library);
    if (FAILED(hr)) return hr;
    *pptlib = new (std::nothrow) TypeLib(library);
    return *pptlib != nullptr ? S_OK : E_OUTOFMEMORY;
}

namespace {

// Record types found through the registry, kept in memory while the registry's change
// count stays the same: a call that creates record arrays then touches no file.
struct CachedRecord {
    // The registry root is part of the key, so entries made under different roots do not answer
    // for each other.
    std::string root;
    GUID libid{};
    ULONG major = 0, minor = 0;
    LCID lcid = 0;
    GUID record{};
    // The registry's change count at the time of the lookup. The entry answers requests only while
    // the current count is equal to it.
    uint32_t stamp = 0;
    // Holds the library that desc points into, so the entry stays usable even after the file cache
    // has replaced its own copy.
    std::shared_ptr<const Library> library;
    const RecordDesc* desc = nullptr;
};

std::mutex& RecordCacheMutex() {
    static std::mutex m;
    return m;
}
std::vector<CachedRecord>& RecordCache() {
    // Allocated once and not destroyed, so a call made while static objects are being torn down at
    // exit still finds a valid vector. Access requires RecordCacheMutex.
    static auto* cache = new std::vector<CachedRecord>;
    return *cache;
}

}  // namespace

STDAPI GetRecordInfoFromGuids(REFGUID rGuidTypeLib, ULONG uVerMajor, ULONG uVerMinor, LCID lcid,
                              REFGUID rGuidTypeInfo, IRecordInfo** ppRecInfo) {
    if (ppRecInfo == nullptr) return E_INVALIDARG;
    *ppRecInfo = nullptr;
    const std::string root = zwin::registry::Root();
    uint32_t stamp = 0;
    // Read before the registry lookup. If the registry changes during that lookup, the entry is
    // stored under the old count and will not match the next call. Without a count the cache is
    // neither asked nor filled.
    const bool stamped = zwin::registry::ChangeStamp(root, &stamp);
    if (stamped) {
        std::lock_guard<std::mutex> lock(RecordCacheMutex());
        for (const CachedRecord& c : RecordCache()) {
            // The versions compared are those requested, not the one finally chosen, so requests
            // for 1.0 and 1.1 get separate entries even if both lead to library 1.2.
            if (c.stamp == stamp && c.libid == rGuidTypeLib && c.record == rGuidTypeInfo && c.major == uVerMajor &&
                c.minor == uVerMinor && c.lcid == lcid && c.root == root) {
                *ppRecInfo = NewRecordInfo(c.library, c.desc);
                return *ppRecInfo != nullptr ? S_OK : E_OUTOFMEMORY;
            }
        }
    }
    std::shared_ptr<const Library> library;
    HRESULT hr = LoadRegisteredLibrary(rGuidTypeLib, static_cast<WORD>(uVerMajor), static_cast<WORD>(uVerMinor), lcid,
                                       &library);
    if (FAILED(hr)) return hr;
    const RecordDesc* record = library->Record(rGuidTypeInfo);
    // The library was found but declares no such record. This result is not cached, so repeated
    // requests for an unknown record go through the registry again.
    if (record == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    if (stamped) {
        std::lock_guard<std::mutex> lock(RecordCacheMutex());
        std::vector<CachedRecord>& cache = RecordCache();
        // Entries of an older registry state go; a handful of record types stay.
        cache.erase(std::remove_if(cache.begin(), cache.end(),
                                   [&](const CachedRecord& c) { return c.root == root && c.stamp != stamp; }),
                    cache.end());
        // At 32 entries the one at the front, the oldest, makes room. Two threads that missed at
        // the same time may both add an entry; the search above simply takes the first.
        if (cache.size() >= 32) cache.erase(cache.begin());
        cache.push_back(
            CachedRecord{root, rGuidTypeLib, uVerMajor, uVerMinor, lcid, rGuidTypeInfo, stamp, library, record});
    }
    *ppRecInfo = NewRecordInfo(library, record);
    return *ppRecInfo != nullptr ? S_OK : E_OUTOFMEMORY;
}
