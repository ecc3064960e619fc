// What zantrel_check needs of the operating system beyond the Win32 slice the SDK uses:
// memory with guard pages, catching the writes that reach them, private folders and their
// owner and mode, the registry views, scratch folders and the bitness of a library file.
// host_common.cpp implements what is the same everywhere, host_posix.cpp or host_windows.cpp
// the rest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace zcheck {

// ---- Guarded buffers ------------------------------------------------------------------------
// A buffer of size bytes whose last byte is followed at once by an inaccessible guard page,
// so that the first byte read or written past its end faults.  The fault is caught (see
// GuardTrap): the guard page becomes accessible, the access is counted and goes on, so the
// code under test runs to its end and the overrun is reported instead of crashing.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size, unsigned char fill = 0);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; }
    // False when there was no memory, or no room left in the fault handler's table.
    bool ok() const { return data_ != nullptr && slot_ >= 0; }
    // True once an access reached the guard page since construction (or the last Rearm);
    // FirstOverrun is the offset of the first such access from the buffer's end.
    bool Overrun() const;
    size_t FirstOverrun() const;
    // Protects the guard page again and forgets an overrun.
    void Rearm();

private:
    unsigned char* base_ = nullptr;  // the whole mapping
    size_t mapped_ = 0;
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    int slot_ = -1;  // in the table the fault handler consults
};

// Installs the handler that turns faults on guard pages into counted overruns, for the
// lifetime of the object.  Faults anywhere else keep their usual effect.
class GuardTrap {
public:
    GuardTrap();
    ~GuardTrap();
    GuardTrap(const GuardTrap&) = delete;
    GuardTrap& operator=(const GuardTrap&) = delete;
};

// ---- Running a call that may crash ------------------------------------------------------------
// Runs call where a crash cannot take this program with it when the system allows that (a
// copy of this process on Linux; when the copy does not answer within 10 s, as a library
// whose own threads it lacks may not, the call runs here after all), else directly.  Returns the call's result, or sets
// *crashed and a description of the crash.
int RunIsolated(int (*call)(void* context), void* context, bool* crashed, std::string* crash);

// ---- Folders and files ---------------------------------------------------------------------
bool FileExists(const std::string& path);
bool FolderExists(const std::string& path);
// A per-user folder as the platform layer requires it: a real folder (not a link), owned by
// this user, that nobody else may write to (and, when strict, nobody else may enter).  Empty
// when it is one, else what is wrong with it.  Applicable only where folders have owners
// and modes; elsewhere always empty.
std::string PrivateFolderProblem(const std::string& path, bool strict);
// The folders above a per-user folder: each belongs to this user or the administrator, and
// one that others may write to is sticky, so that nobody else can swap the folder below it.
std::string AncestorsProblem(const std::string& path);
// The shared temporary folder: usable when it is a folder this user may write to and in
// which others cannot replace this user's files (not writable by others, or sticky).
std::string SharedFolderProblem(const std::string& path);
// A file this user's programs write (a log): empty when it does not exist or is a regular
// file of this user, else what is wrong with it.
std::string OwnFileProblem(const std::string& path);
bool FoldersHaveOwners();
// A new empty folder for scratch files below the temporary folder, and its removal.
std::string MakeScratchFolder();
void RemoveTree(const std::string& path);
// The folder of this program's executable.
std::string ProgramFolder();
// The absolute form of a path.
std::string AbsolutePath(const std::string& path);
// True when both paths name the same file: compared after links and relative parts are
// resolved (Linux), or without the long-path prefix and case-insensitively (Windows).
bool SameFile(const std::string& a, const std::string& b);
// The folder of a path (text before its last separator of either spelling), or "".
std::string FolderOf(const std::string& path);
std::string Join(const std::string& folder, const std::string& name);

// 32 or 64 for an executable or library file of this system's format, 0 when not one.
int FileBitness(const std::string& path);
int OwnBitness();

// ---- Registry -------------------------------------------------------------------------------
struct RegistryView {
    std::string name;  // "64-bit view", "32-bit view", or "" where there is one
    REGSAM flag;       // added to KEY_READ
};
// The views a 64-bit client's activation consults, in its order.
std::vector<RegistryView> RegistryViews();

// Per-user locations of the platform layer (Linux): the registry folder and the COM endpoint
// folder; empty where the system keeps them itself (Windows).
std::string RegistryFolder();
std::string EndpointFolder();
// The process id of the server that serves the class now (Linux: the class entry it
// publishes in the endpoint folder, its process alive), 0 when none does, -1 when the system
// does not tell without starting one (Windows).
long RunningServer(const std::string& clsidText);
// The temporary folder the library writes its log into; empty when the system gives none
// (the platform layer refuses a per-user temporary folder that is not the user's alone).
std::string TemporaryFolder();

}  // namespace zcheck
