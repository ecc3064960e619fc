// Values files: the values of a key, in the text file "@" in its folder, one line per value:
//
//     @ = sz:"ZantrelServer Class Object"
//     "ServerExecutable" = sz:"/opt/zantrel/IFZantrel"
//     "Flags" = dword:00000001
//     "Blob" = hex(3):01,02,ff
//
// sz: is a string stored with exactly one terminating NUL (not written); anything else is
// hex(<type>) of the stored bytes.  A values file is replaced by renaming a complete new file
// over it, and read only when it is a regular file of bounded size.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "registry/internal.h"

namespace zwin::registry {
namespace {

// Quotes and escapes text so that no raw newline or bare quote gets into the file: ReadValues cuts
// the file at every newline, so a value must stay on one line. ParseQuoted undoes it.
void AppendQuoted(std::string* out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    *out += '"';
    // Taken as unsigned char because a signed char would make bytes from 0x80 up negative: they
    // would pass the control-character test and index kHex below zero. As it is, they are written
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': *out += "\\\""; break;
            case '\\': *out += "\\\\"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\t': *out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    *out += "\\x";
                    *out += kHex[c >> 4];
                    *out += kHex[c & 15];
                } else {
                    *out += static_cast<char>(c);
                }
        }
    }
    *out += '"';
}

// Reads a quoted text at *pos; false when malformed.
bool ParseQuoted(const std::string& line, size_t* pos, std::string* text) {
    // On success *pos stands just past the closing quote, where ParseValue goes on; on failure
    // *pos and *text may be left half advanced.
    if (*pos >= line.size() || line[*pos] != '"') return false;
    ++*pos;
    text->clear();
    while (*pos < line.size()) {
        char c = line[(*pos)++];
        if (c == '"') return true;
        if (c != '\\') {
            *text += c;
            continue;
        }
        if (*pos >= line.size()) return false;
        char e = line[(*pos)++];
        switch (e) {
            case 'n': *text += '\n'; break;
            case 'r': *text += '\r'; break;
            case 't': *text += '\t'; break;
            case 'x': {
                // Exactly two digits belong to the escape, so \x41b reads as "Ab".
                if (*pos + 2 > line.size()) return false;
                int hi = HexDigit(line[*pos]);
                int lo = HexDigit(line[*pos + 1]);
                if (hi < 0 || lo < 0) return false;
                *text += static_cast<char>(hi * 16 + lo);
                *pos += 2;
                break;
            }
            // Covers the escaped quote and backslash; an unknown escape yields its own letter.
            default: *text += e;
        }
    }
    return false;
}

std::string FormatValue(const Value& v) {
    std::string line;
    if (v.name.empty()) {
        line = "@";
    } else {
        AppendQuoted(&line, v.name);
    }
    line += " = ";
    // The short form fits only if the sole NUL is the last byte, since ParseValue puts back
    // exactly one. "ab" with its NUL becomes sz:"ab"; the bytes 61 00 62 00 go out as
    // hex(1):61,00,62,00, and so does a string lacking its NUL or holding no data at all.
    const bool plainString = (v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !v.data.empty() &&
                             v.data.back() == '\0' && v.data.find('\0') == v.data.size() - 1;
    if (plainString) {
        line += v.type == REG_SZ ? "sz:" : "expand_sz:";
        AppendQuoted(&line, v.data.substr(0, v.data.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // The number is taken in the machine's byte order, and ParseValue copies it back the same
        // way. A REG_DWORD whose size is not 4 takes the hex form, which keeps its length.
        uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "dword:%08x", d);
        line += buffer;
    } else {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "hex(%u):", static_cast<unsigned>(v.type));
        line += buffer;
        for (size_t i = 0; i < v.data.size(); ++i) {
            // Without the cast to unsigned char, a byte such as ff could be sign-extended and
            // print as ffffffff.
            std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(v.data[i])));
            line += buffer;
        }
    }
    return line;
}

bool ParseValue(const std::string& line, Value* v) {
    size_t pos = 0;
    // A bare @ is the unnamed value. A value really named "@" starts with a quote in the file, so
    // the two cannot be confused.
    if (line.compare(0, 1, "@") == 0) {
        v->name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, &pos, &v->name)) {
        return false;
    }
    if (line.compare(pos, 3, " = ") != 0) return false;
    pos += 3;
    const std::string rest = line.substr(pos);
    if (rest.compare(0, 3, "sz:") == 0 || rest.compare(0, 10, "expand_sz:") == 0) {
        v->type = rest[0] == 's' ? REG_SZ : REG_EXPAND_SZ;
        // The first colon is the one of the prefix, as the quoted text comes after it: q is 3 for
        // sz: and 10 for expand_sz:.
        size_t q = rest.find(':') + 1;
        if (!ParseQuoted(rest, &q, &v->data)) return false;
        v->data += '\0';
        return true;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        char* end = nullptr;
        const unsigned long d = std::strtoul(rest.c_str() + 6, &end, 16);
        const uint32_t d32 = static_cast<uint32_t>(d);
        v->type = REG_DWORD;
        v->data.assign(reinterpret_cast<const char*>(&d32), 4);
        return true;
    }
    if (rest.compare(0, 4, "hex(") == 0) {
        char* end = nullptr;
        v->type = static_cast<DWORD>(std::strtoul(rest.c_str() + 4, &end, 10));
        if (end == nullptr || std::strncmp(end, "):", 2) != 0) return false;
        v->data.clear();
        // The terminating NUL is no hex digit, so p[1] is read only after a valid first digit and
        // the scan stays inside the string. A lone digit fails the line; nothing after the colon
        // gives empty data.
        for (const char* p = end + 2; *p != '\0';) {
            int hi = HexDigit(p[0]);
            int lo = hi >= 0 ? HexDigit(p[1]) : -1;
            if (lo < 0) return false;
            v->data += static_cast<char>(hi * 16 + lo);
            p += 2;
            if (*p == ',') ++p;
        }
        return true;
    }
    return false;
}

}  // namespace

// Gives the values in file order. An unreadable file gives an empty list, just like a key without
// values.
std::vector<Value> ReadValues(const std::string& keyPath) {
    std::vector<Value> values;
    std::string text;
    if (!platform::ReadRegularFile((keyPath + "/" + kValuesFile).c_str(), &text)) return values;
    std::string line;
    auto flush = [&] {
        Value v;
        // Skipped lines are not kept anywhere: RegSetValueExA and RegDeleteValueA write back only
        // the parsed values, so a ';' line disappears with the next change.
        if (!line.empty() && line[0] != ';' && ParseValue(line, &v)) values.push_back(std::move(v));
        line.clear();
    };
    for (const char c : text) {
        if (c == '\n') {
            flush();
        } else {
            line += c;
        }
    }
    // The last line may lack its newline.
    flush();
    return values;
}

LSTATUS WriteValues(const std::string& keyPath, const std::vector<Value>& values) {
    std::string text;
    for (const Value& v : values) text += FormatValue(v) + "\n";
    // Replaced whole, so that a registration cut short keeps the key's previous values.
    const std::string target = keyPath + "/" + kValuesFile;
    if (!platform::WriteFileAtomically(target.c_str(), text.data(), text.size())) return FromErrno(errno);
    // Readable by every user whatever the umask of whoever wrote it first: the machine's tree
    // is read by all, and the folders above a user's own tree keep others out of it.
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && (st.st_mode & 0777) != 0644 && ::chmod(target.c_str(), 0644) != 0) {
        return FromErrno(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace zwin::registry
