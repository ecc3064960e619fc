// What the registry's files share: the tree on disk and its lock (store.cpp, which describes
// the layout) and the values files (values.cpp), for the API over them (registry.cpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "zwin/registry.h"

namespace zwin::registry {

// The file of a key's values, in the key's folder.
constexpr const char* kValuesFile = "@";
// The file in the root that every operation locks.
constexpr const char* kLockFile = ".lock";

// ---- Names and errors -----------------------------------------------------------------------

bool EqualNoCase(const std::string& a, const std::string& b);
bool LessNoCase(const std::string& a, const std::string& b);

// The value of a hexadecimal digit, -1 for another character.
int HexDigit(char c);

// The registry's answer to a failed system call.
LSTATUS FromErrno(int e);

// A key name as a file name and back: characters a file name cannot hold as %XX.
std::string EncodeComponent(const std::string& name);
std::string DecodeComponent(const std::string& encoded);

// The names of a path below a key, split at backslashes; empty parts are skipped.
std::vector<std::string> SplitPath(const char* subKey);

// ---- Folders of the tree --------------------------------------------------------------------

bool IsDirectory(const std::string& path);

// A folder of a tree as it may be used: the tree owner's (owner: this user for the own tree,
// the superuser for the machine's), nobody else may write into it, not a link.  Missing: no
// such folder (a plain file is no key either).
enum class Folder { Missing, Own, Refused };
Folder Examine(const std::string& path, uid_t owner);

// The folder of a child key: the exact encoded name, else a case-insensitive match.  A
// folder that is not safe to use is refused (ERROR_ACCESS_DENIED in *status).
bool FindChild(const std::string& parent, const std::string& name, std::string* child, LSTATUS* status, uid_t owner);

// Walks from a folder down a subkey path; false (with *status) when a part is missing.
bool Walk(const std::string& from, const std::vector<std::string>& parts, std::string* path, LSTATUS* status,
          uid_t owner);

// Makes the missing folders of a path with exactly that mode.
bool MakeDirectories(const std::string& path, mode_t mode);

// Whether root is the machine's tree, whose folders everyone reads (0755, files 0644).
bool IsMachineRoot(const std::string& root);
// The mode of the folders of the tree below root.
mode_t FolderMode(const std::string& root);

// The own tree's root, created when missing; ERROR_ACCESS_DENIED when it is not safe to use.
LSTATUS PrepareRoot(const std::string& root);

// The machine's tree as another user reads it: *present when it exists and is safe to use,
// ERROR_ACCESS_DENIED when it exists and is not (not the superuser's, writable by others, a
// link, or below a folder others may swap).
LSTATUS CheckMachineTree(const std::string& root, bool* present);

// ---- The store's lock -----------------------------------------------------------------------

// The lock on the tree below a root, shared to read and exclusive to change, held while the
// object lives.  The wait for it is bounded ($ZWIN_REGISTRY_LOCK_TIMEOUT_MS, default 5000):
// past it the status is ERROR_LOCK_VIOLATION.  Releasing an exclusive lock counts a change.
class StoreLock {
public:
    StoreLock(const std::string& root, bool exclusive);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return status_ == ERROR_SUCCESS; }
    LSTATUS status() const { return status_; }

private:
    void Fail(LSTATUS status);
    std::string root_;
    bool exclusive_;
    int fd_ = -1;
    LSTATUS status_ = ERROR_BADKEY;
};

// ---- Values files ---------------------------------------------------------------------------

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

// The values of the key in that folder.  Lines that do not parse are kept out of the result
// (and dropped on the next write); a values file that is not a regular file of bounded size
// reads as an empty one.
std::vector<Value> ReadValues(const std::string& keyPath);

// Replaces the key's values file by a complete new one (mode 0644: the folders above decide
// who may read it).
LSTATUS WriteValues(const std::string& keyPath, const std::vector<Value>& values);

}  // namespace zwin::registry
