// The registry as a directory tree, one tree per user.
//
// Root: $ZWIN_REGISTRY_ROOT, else $XDG_DATA_HOME/zwin/registry, else
// ~/.local/share/zwin/registry (created with mode 0700).  Each predefined key is a folder
// below it ("HKEY_CLASSES_ROOT", ...), each key a folder, and the values of a key live in
// the text file "@" in its folder, one line per value:
//
//     @ = sz:"ZantrelServer Class Object"
//     "ServerExecutable" = sz:"/opt/zantrel/IFZantrel"
//     "Flags" = dword:00000001
//     "Blob" = hex(3):01,02,ff
//
// sz: is a string stored with exactly one terminating NUL (not written); anything else is
// hex(<type>) of the stored bytes.  Key names are case-insensitive and keep the case they
// were created with; characters a file name cannot hold ('/', '%', control characters, a
// leading '@' or '.' of "." and "..") are written as %XX.
//
// Several processes may use the tree at once: every operation holds an flock on the file
// ".lock" in the root (shared to read, exclusive to change), and a values file is replaced
// by renaming a complete new file over it.  An operation waits for the lock at most
// $ZWIN_REGISTRY_LOCK_TIMEOUT_MS (default 5000) and then fails with ERROR_LOCK_VIOLATION.
//
// Whoever can write into the tree can change what COM starts, so the root and every key
// folder must be this user's and not writable by group or others, and a key folder is never
// reached through a link; otherwise the operation fails with ERROR_ACCESS_DENIED.  Values
// files are read only when they are regular files of bounded size.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "registry/store.h"
#include "zwin/registry.h"

namespace zwin::registry {
namespace {

constexpr uint32_t kKeyMagic = 0x5A4B4559;  // "ZKEY"
constexpr const char* kValuesFile = "@";

struct Key {
    uint32_t magic = kKeyMagic;
    std::string path;  // absolute folder
    REGSAM access = 0;
};

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool LessNoCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

LSTATUS FromErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_BADKEY;
    }
}

std::string EncodeComponent(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool special = c < 0x20 || c == 0x7F || c == '/' || c == '%' || (i == 0 && c == '@') ||
                             (c == '.' && (name == "." || name == ".."));
        if (special) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DecodeComponent(const std::string& encoded) {
    std::string out;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const int hi = HexDigit(encoded[i + 1]);
            const int lo = HexDigit(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += encoded[i];
    }
    return out;
}

// The names of a path below a key, split at backslashes; empty parts are skipped.
std::vector<std::string> SplitPath(const char* subKey) {
    std::vector<std::string> parts;
    if (subKey == nullptr) return parts;
    std::string current;
    for (const char* p = subKey; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder of the tree as it may be used: this user's, nobody else may write into it, not a
// link.  Missing: no such folder (a plain file is no key either).
enum class Folder { Missing, Own, Refused };

Folder Examine(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Folder::Missing;
    if (S_ISLNK(st.st_mode)) return Folder::Refused;
    if (!S_ISDIR(st.st_mode)) return Folder::Missing;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? Folder::Own : Folder::Refused;
}

// The folder of a child key: the exact encoded name, else a case-insensitive match.  A
// folder that is not safe to use is refused (ERROR_ACCESS_DENIED in *status).
bool FindChild(const std::string& parent, const std::string& name, std::string* child,
               LSTATUS* status = nullptr) {
    LSTATUS ignored;
    if (status == nullptr) status = &ignored;
    *status = ERROR_FILE_NOT_FOUND;
    const std::string exact = parent + "/" + EncodeComponent(name);
    switch (Examine(exact)) {
        case Folder::Own:
            *child = exact;
            return true;
        case Folder::Refused:
            *status = ERROR_ACCESS_DENIED;
            return false;
        case Folder::Missing:
            break;
    }
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile || file == ".lock") continue;
        if (!EqualNoCase(DecodeComponent(file), name)) continue;
        const Folder state = Examine(parent + "/" + file);
        if (state == Folder::Missing) continue;
        if (state == Folder::Refused) {
            *status = ERROR_ACCESS_DENIED;
            break;
        }
        *child = parent + "/" + file;
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

bool MakeDirectories(const std::string& path, mode_t mode) {
    // The store's root exists after its first use: one stat then serves every call.
    if (IsDirectory(path)) return true;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return IsDirectory(path);
}

// The folders above the root: whoever may rename or replace one of them can swap the whole
// tree.  Each must belong to the superuser or this user, and one that others may write into
// must have the sticky bit (as /tmp has).  Checked on the resolved path, once per root.
bool AncestorsAreSafe(const std::string& root) {
    static std::mutex mutex;
    static std::string checked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (checked == root) return true;
    }
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string path(resolved);
    std::free(resolved);
    for (size_t cut = path.rfind('/'); cut != std::string::npos; cut = cut == 0 ? std::string::npos : path.rfind('/', cut - 1)) {
        const std::string folder = cut == 0 ? std::string("/") : path.substr(0, cut);
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
        if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    checked = root;
    return true;
}

// The root, created when missing; ERROR_ACCESS_DENIED when it is not safe to use.
LSTATUS PrepareRoot(const std::string& root) {
    if (root.empty()) return ERROR_BADKEY;
    // The root exists after its first use: one lstat then serves the call.
    if (Examine(root) == Folder::Own) return AncestorsAreSafe(root) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    if (!MakeDirectories(root, 0700)) {
        struct stat st;
        if (::lstat(root.c_str(), &st) == 0) return ERROR_ACCESS_DENIED;  // a link or a plain file
        return FromErrno(errno);
    }
    return Examine(root) == Folder::Own && AncestorsAreSafe(root) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// ---- The change count -------------------------------------------------------------------------

constexpr const char* kChangeFile = ".changes";

// The mapped change counter of a root, or null; mapped once per root and kept.
std::atomic<uint32_t>* ChangeCounter(const std::string& root) {
    static std::mutex mutex;
    static auto* counters = new std::map<std::string, std::atomic<uint32_t>*>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = counters->find(root);
    if (it != counters->end()) return it->second;
    if (counters->size() >= 64) return nullptr;  // a process that goes through many trees
    const int fd = ::open((root + "/" + kChangeFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    void* page = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_size >= static_cast<off_t>(sizeof(uint32_t)) || ::ftruncate(fd, sizeof(uint32_t)) == 0)) {
        page = ::mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (page == MAP_FAILED) return nullptr;
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "the counter is shared between processes");
    auto* counter = static_cast<std::atomic<uint32_t>*>(page);
    (*counters)[root] = counter;
    return counter;
}

// ---- The store's lock ----------------------------------------------------------------------

unsigned LockTimeoutMs() {
    if (const char* text = std::getenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        if (end != nullptr && *end == '\0' && v <= 3600000) return static_cast<unsigned>(v);
    }
    return 5000;
}

class StoreLock {
public:
    StoreLock(const std::string& root, bool exclusive) : root_(root), exclusive_(exclusive) {
        // The root is this user's alone (PrepareRoot), so only the user can have put anything
        // under the lock's name; a link is not followed and a FIFO not waited on all the same.
        fd_ = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            status_ = errno == ELOOP ? ERROR_ACCESS_DENIED : FromErrno(errno);
            return;
        }
        // Another process that holds the lock for longer than any operation takes is stuck
        // or hostile: the wait ends, and so does the operation.
        timespec start;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        const long long limit = static_cast<long long>(LockTimeoutMs()) * 1000000LL;
        long pause = 200000;  // ns, growing to 20 ms
        while (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                Fail(FromErrno(errno));
                return;
            }
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long waited = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
            if (waited >= limit) {
                Fail(ERROR_LOCK_VIOLATION);
                return;
            }
            const timespec nap{0, pause};
            ::nanosleep(&nap, nullptr);
            if (pause < 20000000) pause *= 2;
        }
        status_ = ERROR_SUCCESS;
    }
    ~StoreLock() {
        // Whoever changed the tree counts the change before others may read it.
        if (exclusive_ && ok()) {
            std::atomic<uint32_t>* counter = ChangeCounter(root_);
            if (counter != nullptr) counter->fetch_add(1, std::memory_order_acq_rel);
        }
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return status_ == ERROR_SUCCESS; }
    LSTATUS status() const { return status_; }

private:
    void Fail(LSTATUS status) {
        ::close(fd_);
        fd_ = -1;
        status_ = status;
    }
    std::string root_;
    bool exclusive_;
    int fd_ = -1;
    LSTATUS status_ = ERROR_BADKEY;
};

// ---- Values files ---------------------------------------------------------------------------

void AppendQuoted(std::string* out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    *out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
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
            case 'n':
                *text += '\n';
                break;
            case 'r':
                *text += '\r';
                break;
            case 't':
                *text += '\t';
                break;
            case 'x': {
                if (*pos + 2 > line.size()) return false;
                int hi = HexDigit(line[*pos]);
                int lo = HexDigit(line[*pos + 1]);
                if (hi < 0 || lo < 0) return false;
                *text += static_cast<char>(hi * 16 + lo);
                *pos += 2;
                break;
            }
            default:
                *text += e;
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
    const bool plainString = (v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !v.data.empty() &&
                             v.data.back() == '\0' && v.data.find('\0') == v.data.size() - 1;
    if (plainString) {
        line += v.type == REG_SZ ? "sz:" : "expand_sz:";
        AppendQuoted(&line, v.data.substr(0, v.data.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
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
            std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x",
                          static_cast<unsigned>(static_cast<unsigned char>(v.data[i])));
            line += buffer;
        }
    }
    return line;
}

bool ParseValue(const std::string& line, Value* v) {
    size_t pos = 0;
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

// Lines that do not parse are kept out of the result (and dropped on the next write).
// A values file that is not a regular file of bounded size reads as an empty one.
std::vector<Value> ReadValues(const std::string& keyPath) {
    std::vector<Value> values;
    std::string text;
    if (!platform::ReadRegularFile((keyPath + "/" + kValuesFile).c_str(), &text)) return values;
    std::string line;
    auto flush = [&] {
        Value v;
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
    flush();
    return values;
}

LSTATUS WriteValues(const std::string& keyPath, const std::vector<Value>& values) {
    const std::string target = keyPath + "/" + kValuesFile;
    const std::string temp = target + ".tmp" + std::to_string(::getpid());
    FILE* f = std::fopen(temp.c_str(), "we");
    if (f == nullptr) return FromErrno(errno);
    bool ok = true;
    for (const Value& v : values) {
        const std::string line = FormatValue(v) + "\n";
        ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
    }
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return FromErrno(e);
    }
    return ERROR_SUCCESS;
}

// ---- Handles --------------------------------------------------------------------------------

const char* HiveName(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (hKey == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (hKey == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    return nullptr;
}

// The folder and rights of a handle; a predefined key has every right.
LSTATUS Resolve(HKEY hKey, std::string* path, REGSAM* access) {
    if (const char* hive = HiveName(hKey)) {
        const std::string root = Root();
        if (root.empty()) return ERROR_BADKEY;
        *path = root + "/" + hive;
        *access = KEY_ALL_ACCESS;
        if (Examine(*path) == Folder::Own) return ERROR_SUCCESS;
        if (!MakeDirectories(*path, 0700)) {
            struct stat st;
            return ::lstat(path->c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : FromErrno(errno);  // a link, a file
        }
        return Examine(*path) == Folder::Own ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    const Key* key = reinterpret_cast<const Key*>(hKey);
    if (key == nullptr || key->magic != kKeyMagic) return ERROR_INVALID_HANDLE;
    *path = key->path;
    *access = key->access;
    switch (Examine(*path)) {
        case Folder::Own:
            return ERROR_SUCCESS;
        case Folder::Refused:
            return ERROR_ACCESS_DENIED;
        case Folder::Missing:
            break;
    }
    return ERROR_KEY_DELETED;
}

HKEY NewHandle(const std::string& path, REGSAM access) {
    Key* key = new (std::nothrow) Key;
    if (key == nullptr) return nullptr;
    key->path = path;
    key->access = access;
    return reinterpret_cast<HKEY>(key);
}

// Walks from a folder down a subkey path; false (with *status) when a part is missing.
bool Walk(const std::string& from, const std::vector<std::string>& parts, std::string* path, LSTATUS* status) {
    std::string current = from;
    for (const std::string& part : parts) {
        std::string next;
        if (!FindChild(current, part, &next, status)) return false;
        current = next;
    }
    *path = current;
    return true;
}

}  // namespace

bool ChangeStamp(const std::string& root, uint32_t* stamp) {
    std::atomic<uint32_t>* counter = root.empty() ? nullptr : ChangeCounter(root);
    if (counter == nullptr) return false;
    *stamp = counter->load(std::memory_order_acquire);
    return true;
}

std::string Root() {
    if (const char* root = std::getenv("ZWIN_REGISTRY_ROOT"); root != nullptr && *root != '\0') return root;
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr) return std::string();
        base = std::string(home) + "/.local/share";
    }
    return base + "/zwin/registry";
}

}  // namespace zwin::registry

using namespace zwin::registry;

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    (void)Reserved;
    (void)lpClass;
    (void)dwOptions;
    (void)lpSecurityAttributes;
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (lpSubKey != nullptr && lpSubKey[0] == '\\') return ERROR_BAD_PATHNAME;
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, true);
    if (!lock.ok()) return lock.status();
    std::string current;
    REGSAM access;
    status = Resolve(hKey, &current, &access);
    if (status != ERROR_SUCCESS) return status;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    for (const std::string& part : SplitPath(lpSubKey)) {
        std::string next;
        if (!FindChild(current, part, &next, &status)) {
            if (status != ERROR_FILE_NOT_FOUND) return status;
            next = current + "/" + EncodeComponent(part);
            if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno);
            // Whatever holds the name now must be a folder of this user.
            if (Examine(next) != Folder::Own) return ERROR_ACCESS_DENIED;
            disposition = REG_CREATED_NEW_KEY;
        }
        current = next;
    }
    *phkResult = NewHandle(current, samDesired);
    if (*phkResult == nullptr) return ERROR_OUTOFMEMORY;
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phkResult,
                           nullptr);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    (void)ulOptions;
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, false);
    if (!lock.ok()) return lock.status();
    std::string from;
    REGSAM access;
    status = Resolve(hKey, &from, &access);
    if (status != ERROR_SUCCESS) return status;
    std::string path;
    if (!Walk(from, SplitPath(lpSubKey), &path, &status)) return status;
    *phkResult = NewHandle(path, samDesired);
    return *phkResult != nullptr ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (HiveName(hKey) != nullptr) return ERROR_SUCCESS;
    Key* key = reinterpret_cast<Key*>(hKey);
    if (key == nullptr || key->magic != kKeyMagic) return ERROR_INVALID_HANDLE;
    key->magic = 0;
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    (void)Reserved;
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, true);
    if (!lock.ok()) return lock.status();
    std::string path;
    REGSAM access;
    status = Resolve(hKey, &path, &access);
    if (status != ERROR_SUCCESS) return status;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<Value> values = ReadValues(path);
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    const std::string data(reinterpret_cast<const char*>(lpData), cbData);
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) {
        values.push_back(Value{name, dwType, data});
    } else {
        it->type = dwType;
        it->data = data;
    }
    return WriteValues(path, values);
}

LSTATUS RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData) {
    (void)cbData;  // the string's own length counts, as on Windows
    if (dwType != REG_SZ || lpData == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY target = hKey;
    if (lpSubKey != nullptr && *lpSubKey != '\0') {
        LSTATUS status = RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                         &target, nullptr);
        if (status != ERROR_SUCCESS) return status;
    }
    LSTATUS status = RegSetValueExA(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                                    static_cast<DWORD>(std::strlen(lpData) + 1));
    if (target != hKey) RegCloseKey(target);
    return status;
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    (void)lpReserved;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, false);
    if (!lock.ok()) return lock.status();
    std::string path;
    REGSAM access;
    status = Resolve(hKey, &path, &access);
    if (status != ERROR_SUCCESS) return status;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    const std::vector<Value> values = ReadValues(path);
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr) *lpType = it->type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(it->data.size());
    if (lpData == nullptr) {
        *lpcbData = needed;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < needed) {
        *lpcbData = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpData, it->data.data(), needed);
    *lpcbData = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    (void)lpReserved;
    if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, false);
    if (!lock.ok()) return lock.status();
    std::string path;
    REGSAM access;
    status = Resolve(hKey, &path, &access);
    if (status != ERROR_SUCCESS) return status;
    if (!(access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return FromErrno(errno);
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile || file == ".lock") continue;
        if (IsDirectory(path + "/" + file)) names.push_back(DecodeComponent(file));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), LessNoCase);
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = names[dwIndex];
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) {
        struct stat st;
        uint64_t ticks = 0;
        if (::stat((path + "/" + EncodeComponent(name)).c_str(), &st) == 0) {
            // 100-ns intervals since 1601-01-01.
            ticks = (static_cast<uint64_t>(st.st_mtime) + 11644473600ULL) * 10000000ULL;
        }
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(ticks);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, true);
    if (!lock.ok()) return lock.status();
    std::string from;
    REGSAM access;
    status = Resolve(hKey, &from, &access);
    if (status != ERROR_SUCCESS) return status;
    const std::vector<std::string> parts = SplitPath(lpSubKey);
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // a predefined key or the handle's own key
    std::string path;
    if (!Walk(from, parts, &path, &status)) return status;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return FromErrno(errno);
    bool hasSubkeys = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile) continue;
        if (IsDirectory(path + "/" + file)) hasSubkeys = true;
    }
    ::closedir(dir);
    if (hasSubkeys) return ERROR_ACCESS_DENIED;
    ::unlink((path + "/" + kValuesFile).c_str());
    if (::rmdir(path.c_str()) != 0) return FromErrno(errno);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    const std::string root = Root();
    LSTATUS status = PrepareRoot(root);
    if (status != ERROR_SUCCESS) return status;
    StoreLock lock(root, true);
    if (!lock.ok()) return lock.status();
    std::string path;
    REGSAM access;
    status = Resolve(hKey, &path, &access);
    if (status != ERROR_SUCCESS) return status;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<Value> values = ReadValues(path);
    const std::string name = lpValueName != nullptr ? lpValueName : "";
    auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return EqualNoCase(v.name, name); });
    if (it == values.end()) return ERROR_FILE_NOT_FOUND;
    values.erase(it);
    return WriteValues(path, values);
}
