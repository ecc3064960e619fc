// The store: the registry's directory trees, one per user and one for the machine, and the
// lock their users share.
//
// A process sees two trees, its own over the machine's (registry.cpp merges them).  Its own
// tree, the one it writes: $ZWIN_REGISTRY_ROOT, else $XDG_DATA_HOME/zwin/registry, else for
// the superuser with its own HOME (or none) the machine's, else ~/.local/share/zwin/registry
// (created with mode 0700).  The machine's tree: $ZWIN_MACHINE_REGISTRY_ROOT, else
// /var/lib/zwin/registry, written by the superuser (a server registered from an
// administrator's shell or by a package's maintainer scripts) and read by everyone: its
// folders are made with mode 0755 and its files 0644.
//
// Each predefined key is a folder below a root ("HKEY_CLASSES_ROOT", ...), each key a folder,
// and the values of a key live in the file "@" in its folder (values.cpp).  Key names are
// case-insensitive and keep the case they were created with; characters a file name cannot
// hold ('/', '%', control characters, a leading '@' or '.' of "." and "..") are written as %XX.
//
// Several processes may use a tree at once: every operation holds an flock on the file
// ".lock" in its own tree's root (shared to read, exclusive to change).  An operation waits
// for the lock at most $ZWIN_REGISTRY_LOCK_TIMEOUT_MS (default 5000) and then fails with
// ERROR_LOCK_VIOLATION.  Other users read the machine's tree without its lock, which is the
// superuser's alone (mode 0600), so that none of them can hold up the superuser's changes: a
// values file is replaced whole by a rename, and a key appears with one mkdir.
//
// Whoever can write into a tree can change what COM starts, so the root and every key folder
// must be the tree owner's (this user's; the superuser's for the machine's tree) and not
// writable by group or others, the folders above the root the superuser's or the owner's,
// and a key folder is never reached through a link; otherwise the operation fails with
// ERROR_ACCESS_DENIED.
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
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "registry/internal.h"
#include "registry/store.h"

namespace zwin::registry {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The folders above a root: whoever may rename or replace one of them can swap the whole
// tree.  Each must belong to the superuser or the tree's owner, and one that others may write
// into must have the sticky bit (as /tmp has).  Checked on the resolved path, once per root.
bool AncestorsAreSafe(const std::string& root, uid_t owner) {
    static std::mutex mutex;
    static auto* checked = new std::vector<std::pair<std::string, uid_t>>;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(checked->begin(), checked->end(), std::make_pair(root, owner)) != checked->end()) return true;
    }
    char* resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string path(resolved);
    std::free(resolved);
    for (size_t cut = path.rfind('/'); cut != std::string::npos;
         cut = cut == 0 ? std::string::npos : path.rfind('/', cut - 1)) {
        const std::string folder = cut == 0 ? std::string("/") : path.substr(0, cut);
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid != 0 && st.st_uid != owner) return false;
        if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (checked->size() < 16) checked->emplace_back(root, owner);
    return true;
}

constexpr const char* kChangeFile = ".changes";

// The mapped change counter of a root, or null; mapped once per root and kept.
std::atomic<uint32_t>* ChangeCounter(const std::string& root) {
    static std::mutex mutex;
    static auto* counters = new std::map<std::string, std::atomic<uint32_t>*>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = counters->find(root);
    if (it != counters->end()) return it->second;
    if (counters->size() >= 64) return nullptr;  // a process that goes through many trees
    // The machine's counter is read by every user (MachineCounter).
    const mode_t mode = IsMachineRoot(root) ? 0644 : 0600;
    const int fd = ::open((root + "/" + kChangeFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    struct stat st;
    void* page = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ((st.st_mode & 0777) == mode || ::fchmod(fd, mode) == 0) &&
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

// The machine's change counter as another user sees it, mapped read-only once it exists: a
// plain file of the superuser that nobody else may write.  Null while it is missing.
const std::atomic<uint32_t>* MachineCounter(const std::string& root) {
    static std::mutex mutex;
    static auto* counters = new std::map<std::string, const std::atomic<uint32_t>*>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = counters->find(root);
    if (it != counters->end()) return it->second;
    if (counters->size() >= 8) return nullptr;
    const int fd = ::open((root + "/" + kChangeFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* page = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        st.st_size >= static_cast<off_t>(sizeof(uint32_t))) {
        page = ::mmap(nullptr, sizeof(uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (page == MAP_FAILED) return nullptr;
    auto* counter = static_cast<const std::atomic<uint32_t>*>(page);
    (*counters)[root] = counter;
    return counter;
}

unsigned LockTimeoutMs() {
    if (const char* text = std::getenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        if (end != nullptr && *end == '\0' && v <= 3600000) return static_cast<unsigned>(v);
    }
    return 5000;
}

}  // namespace

// ---- Names and errors -----------------------------------------------------------------------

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
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        default: return ERROR_BADKEY;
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

// ---- Folders of the tree --------------------------------------------------------------------

Folder Examine(const std::string& path, uid_t owner) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Folder::Missing;
    if (S_ISLNK(st.st_mode)) return Folder::Refused;
    if (!S_ISDIR(st.st_mode)) return Folder::Missing;
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? Folder::Own : Folder::Refused;
}

bool FindChild(const std::string& parent, const std::string& name, std::string* child, LSTATUS* status, uid_t owner) {
    LSTATUS ignored;
    if (status == nullptr) status = &ignored;
    *status = ERROR_FILE_NOT_FOUND;
    const std::string exact = parent + "/" + EncodeComponent(name);
    switch (Examine(exact, owner)) {
        case Folder::Own: *child = exact; return true;
        case Folder::Refused: *status = ERROR_ACCESS_DENIED; return false;
        case Folder::Missing: break;
    }
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file == kValuesFile || file == kLockFile) continue;
        if (!EqualNoCase(DecodeComponent(file), name)) continue;
        const Folder state = Examine(parent + "/" + file, owner);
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

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
        if (::mkdir(partial.c_str(), mode) == 0) {
            // The mode as asked, whatever the umask: the machine's tree must be readable.
            if (::chmod(partial.c_str(), mode) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return IsDirectory(path);
}

bool Walk(const std::string& from, const std::vector<std::string>& parts, std::string* path, LSTATUS* status,
          uid_t owner) {
    std::string current = from;
    for (const std::string& part : parts) {
        std::string next;
        if (!FindChild(current, part, &next, status, owner)) return false;
        current = next;
    }
    *path = current;
    return true;
}

mode_t FolderMode(const std::string& root) { return IsMachineRoot(root) ? 0755 : 0700; }

LSTATUS PrepareRoot(const std::string& root) {
    if (root.empty()) return ERROR_BADKEY;
    const uid_t owner = ::geteuid();
    // The root exists after its first use: one lstat then serves the call.
    if (Examine(root, owner) == Folder::Own) return AncestorsAreSafe(root, owner) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    if (!MakeDirectories(root, FolderMode(root))) {
        struct stat st;
        if (::lstat(root.c_str(), &st) == 0) return ERROR_ACCESS_DENIED;  // a link or a plain file
        return FromErrno(errno);
    }
    return Examine(root, owner) == Folder::Own && AncestorsAreSafe(root, owner) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS CheckMachineTree(const std::string& root, bool* present) {
    *present = false;
    switch (Examine(root, 0)) {
        case Folder::Missing: {
            // A plain file in its place is no tree, but not nothing either.
            struct stat st;
            return ::lstat(root.c_str(), &st) == 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
        }
        case Folder::Refused: return ERROR_ACCESS_DENIED;
        case Folder::Own: break;
    }
    if (!AncestorsAreSafe(root, 0)) return ERROR_ACCESS_DENIED;
    *present = true;
    return ERROR_SUCCESS;
}

// ---- The store's lock ----------------------------------------------------------------------

StoreLock::StoreLock(const std::string& root, bool exclusive) : root_(root), exclusive_(exclusive) {
    // The root is this user's alone (PrepareRoot), so only the user can have put anything
    // under the lock's name; a link is not followed and a FIFO not waited on all the same.
    fd_ = ::open((root + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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

StoreLock::~StoreLock() {
    // Whoever changed the tree counts the change before others may read it.
    if (exclusive_ && ok()) {
        std::atomic<uint32_t>* counter = ChangeCounter(root_);
        if (counter != nullptr) counter->fetch_add(1, std::memory_order_acq_rel);
    }
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

void StoreLock::Fail(LSTATUS status) {
    ::close(fd_);
    fd_ = -1;
    status_ = status;
}

// ---- The root and its change count ---------------------------------------------------------

bool ChangeStamp(const std::string& root, uint32_t* stamp) {
    if (root.empty()) return false;
    // Each tree's count only grows, so their sum changes with either.  A tree that does not
    // exist yet counts 0 and is looked for again on the next call.
    uint32_t sum = 0;
    if (std::atomic<uint32_t>* own = ChangeCounter(root)) {
        sum = own->load(std::memory_order_acquire);
    } else if (struct stat st; ::lstat(root.c_str(), &st) == 0 || errno != ENOENT) {
        return false;
    }
    const std::string machine = MachineRoot();
    if (machine != root) {
        bool present = false;
        if (CheckMachineTree(machine, &present) != ERROR_SUCCESS) return false;
        if (present) {
            if (const std::atomic<uint32_t>* counter = MachineCounter(machine)) {
                sum += counter->load(std::memory_order_acquire);
            } else if (struct stat st; ::lstat((machine + "/" + kChangeFile).c_str(), &st) == 0 || errno != ENOENT) {
                return false;
            }
        }
    }
    *stamp = sum;
    return true;
}

namespace {

// The home folder of this user in the password database; empty when it has none.
std::string PasswordHome() {
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::string();
    return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

std::string MachineRoot() {
    if (const char* root = std::getenv("ZWIN_MACHINE_REGISTRY_ROOT"); root != nullptr && *root == '/') return root;
    return "/var/lib/zwin/registry";
}

bool IsMachineRoot(const std::string& root) { return root == MachineRoot(); }

std::string Root() {
    if (const char* root = std::getenv("ZWIN_REGISTRY_ROOT"); root != nullptr && *root != '\0') return root;
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        base = data;
    } else {
        std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        // The superuser's own registry is the machine's, as an administrator's registration
        // on Windows goes to the machine's classes; unless its environment names a data
        // folder of its own (XDG_DATA_HOME, or a HOME other than the superuser's).
        if (::geteuid() == 0 && (home.empty() || home == PasswordHome())) return MachineRoot();
        if (home.empty()) home = PasswordHome();
        if (home.empty()) return std::string();
        base = std::string(home) + "/.local/share";
    }
    return base + "/zwin/registry";
}

}  // namespace zwin::registry
