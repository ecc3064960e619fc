// Type library files of this layer, parsed into a Library (the format is in typelib.h).
// The parser takes text from any file it is given: every count is bounded, and a parameter
// may name only a record declared before it.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "oleauto/typelib.h"
#include "text/guid.h"

namespace zwin::oleauto {

using text::ParseGuid;

// Linear search that returns a pointer into the library's own list, or null when no record has
// this GUID. ParseParamType counts on the null to refuse a parameter that names an undeclared
// record.
const RecordDesc* Library::Record(REFGUID guid) const {
    for (const RecordDesc& r : records) {
        if (r.guid == guid) return &r;
    }
    return nullptr;
}

// Same search over the interfaces. The result points into this Library, so a caller has to keep
// the Library alive as long as it uses the description.
const InterfaceDesc* Library::Interface(REFIID iid) const {
    for (const InterfaceDesc& i : interfaces) {
        if (i.iid == iid) return &i;
    }
    return nullptr;
}

namespace {

// Upper bound for each count read from the text and for each list in the Library. ParseLibrary
// also keeps at most four times as many lines, 16384.
constexpr size_t kMaxItems = 4096;
constexpr size_t kMaxParams = 32;

// A cursor over one line. Each reader skips leading blanks, takes one token and moves on, so calls
// chained with && follow the order of the tokens. It keeps a reference to the text, which must
// outlive it; ParseLibrary passes elements of a vector that no longer changes by then.
class Line {
public:
    explicit Line(const std::string& text) : text_(text) {}

    // Takes the characters up to the next space. A token that starts with a quote is refused and
    // left unread, so that a quoted text is not mistaken for a word.
    bool Word(std::string* out) {
        SkipBlanks();
        if (pos_ >= text_.size() || text_[pos_] == '"') return false;
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ' ') ++pos_;
        *out = text_.substr(start, pos_ - start);
        return true;
    }
    bool Number(unsigned long* out, int base = 10) {
        std::string w;
        if (!Word(&w) || w.empty()) return false;
        // strtoul reports overflow only through errno and does not reset it, so an earlier error
        // would otherwise look like a bad number.
        errno = 0;
        char* end = nullptr;
        *out = std::strtoul(w.c_str(), &end, base);
        // The whole word must be a number: 12x stops at the x and is refused. The minus sign is
        // tested because strtoul accepts it and wraps the value round to a large positive one.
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
        // The line ended before the closing quote.
        return false;
    }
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

// Turns a type word into a ParamType. A trailing * sets byRef and is cut off before the rest is
// compared, so i4* is a Long by reference. Unknown words give false, with *type partly filled.
bool ParseParamType(const std::string& word, const Library& lib, ParamType* type) {
    std::string t = word;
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

// Reads the kept lines in one pass, with at as the index of the current one; each branch must
// leave at on the line after its item. On false, *error says why and *lib may already hold what
// was read before the failure.
bool ParseLibrary(const std::string& text, Library* lib, std::string* error) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
        // Checked while reading, so that an oversized text stops here instead of being stored
        // whole. Blank lines and # lines do not count.
        if (lines.size() > kMaxItems * 4) {
            *error = "too many lines";
            return false;
        }
    }
    size_t at = 0;
    // Takes at by reference, so the message names the position at the time of failure. It counts
    // kept lines from 1, which differs from the line number in the file when blank or # lines come
    // before.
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
        // Token order: library, GUID, version, locale in hexadecimal, name, quoted description. A
        // locale written 409 is therefore 1033.
        if (!l.Word(&kw) || kw != "library" || !l.Guid(&lib->libid) || !l.Word(&version) || !l.Number(&lcid, 16) ||
            !l.Word(&lib->name) || !l.Quoted(&lib->doc) || !l.AtEnd())
            return fail("bad library line");
        unsigned major = 0, minor = 0;
        char dot = 0;
        std::istringstream v(version);
        // The parts of the version are decimal here, while registry keys write them in
        // hexadecimal. Both must fit a WORD, or the casts below would cut them.
        if (!(v >> major >> dot >> minor) || dot != '.' || major > 0xFFFF || minor > 0xFFFF) return fail("bad version");
        lib->major = static_cast<WORD>(major);
        lib->minor = static_cast<WORD>(minor);
        lib->lcid = static_cast<LCID>(lcid);
        ++at;
    }
    // Records first pass is not needed: a parameter may name only records declared before it.
    while (at < lines.size()) {
        Line l(lines[at]);
        std::string kw;
        if (!l.Word(&kw)) return fail("empty item");
        // Only an end on the last kept line succeeds; this is the one way to return true.
        if (kw == "end") return l.AtEnd() && at + 1 == lines.size() ? true : fail("text after end");
        if (kw == "record") {
            RecordDesc r;
            unsigned long size, count;
            if (!l.Guid(&r.guid) || !l.Word(&r.name) || !l.Number(&size) || !l.Number(&count) || !l.AtEnd() ||
                count > kMaxItems || lib->records.size() >= kMaxItems)
                return fail("bad record");
            ++at;
            ULONG offset = 0;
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
                // Each field adds four bytes, so three fields must come with a declared size of
                // 12. With at most 4096 fields the sum stays at or below 16384.
                offset += width;
                r.fields.emplace_back(name, VT_I4);
            }
            // Compared before size is narrowed to ULONG, so a value too large for it cannot pass
            // as a small one. A record without fields is refused even if it declares size 0.
            if (count == 0 || offset != size) return fail("record size does not match its fields");
            r.size = static_cast<ULONG>(size);
            // Added only once complete, so a record becomes visible to the parameters of later
            // interfaces and not before.
            lib->records.push_back(std::move(r));
        } else if (kw == "interface") {
            InterfaceDesc i;
            std::string base, flags;
            unsigned long count;
            // The base must be IUnknown, which the slot check below relies on.
            if (!l.Guid(&i.iid) || !l.Word(&i.name) || !l.Word(&base) || base != "IUnknown" || !l.Word(&flags) ||
                !l.Number(&count) || !l.Quoted(&i.doc) || !l.AtEnd() || count > kMaxItems ||
                lib->interfaces.size() >= kMaxItems)
                return fail("bad interface");
            // Another word in this place is no error; it leaves automation false, and Register
            // then writes no Interface key for it.
            i.automation = flags == "oleautomation";
            ++at;
            for (unsigned long m = 0; m < count; ++m) {
                if (at >= lines.size()) return fail("missing method");
                Line ml(lines[at]);
                MethodDesc md;
                std::string mkw;
                unsigned long slot, params;
                // IUnknown's three methods take slots 0 to 2, so the methods must be listed in
                // order from slot 3 without gaps: the third one (m = 2) has slot 5.
                if (!ml.Word(&mkw) || mkw != "method" || !ml.Number(&slot) || slot != 3 + m || !ml.Word(&md.name) ||
                    !ml.Number(&params) || !ml.AtEnd() || params > kMaxParams)
                    return fail("bad method");
                md.slot = static_cast<unsigned>(slot);
                // Steps past the method line; the parameter loop then moves at on by one for each
                // parameter, to the next method or item.
                ++at;
                for (unsigned long p = 0; p < params; ++p, ++at) {
                    if (at >= lines.size()) return fail("missing parameter");
                    Line pl(lines[at]);
                    ParamDesc pd;
                    std::string pkw, dir, type;
                    if (!pl.Word(&pkw) || pkw != "param" || !pl.Word(&dir) || !pl.Word(&type) || !pl.Word(&pd.name) ||
                        !pl.AtEnd())
                        return fail("bad parameter");
                    // An unknown direction gives 0, which the next check turns into an error.
                    pd.flags = dir == "in"      ? kParamIn
                               : dir == "out"   ? kParamOut
                               : dir == "inout" ? (kParamIn | kParamOut)
                                                : 0;
                    if (pd.flags == 0 || !ParseParamType(type, *lib, &pd.type)) return fail("bad parameter type");
                    // A result is written through a pointer, so out and inout need a type with a
                    // trailing *, such as i4*.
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
            // Skips the coclass line and the count lines after it without looking at their text.
            // Since count is at most 4096, the sum cannot overflow.
            at += 1 + count;
            // Landing exactly on lines.size() passes here; the loop then ends and the result is
            // the missing end.
            if (at > lines.size()) return fail("missing implements");
            lib->coclasses.push_back(std::move(c));
        } else {
            return fail("unknown item");
        }
    }
    return fail("no end");
}

}  // namespace zwin::oleauto
