/*
 * Implements the same host calls for Windows, with virtual memory functions, a vectored exception
 * handler and the ANSI file functions. While a GuardTrap lives, access violations go to OnFault,
 * which resumes the access if TakeGuardFault claims the address and passes it on otherwise. The
 * questions about folder owners have fixed answers here, which make the install check skip or
 * shorten those steps.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "host.h"
#include "host_pages.h"

namespace zcheck {
namespace {

LONG CALLBACK OnFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    // For an access violation the second parameter is the address that was touched, hence the test
    // for two parameters before it is read.
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const uintptr_t address = static_cast<uintptr_t>(record->ExceptionInformation[1]);
    return pages::TakeGuardFault(address) ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

// Holds the registration of one trap at a time; a second trap would overwrite the handle the first
// needs for its removal.
void* g_handler = nullptr;

}  // namespace

size_t pages::PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

unsigned char* pages::Map(size_t size) {
    return static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// MEM_RELEASE demands a size of 0 and frees the whole reservation, so the caller's size goes
// unused.
void pages::Unmap(unsigned char* base, size_t) { VirtualFree(base, 0, MEM_RELEASE); }

bool pages::Protect(unsigned char* start, size_t size, bool accessible) {
    // VirtualProtect fails without a place for the old protection, even though nobody reads it.
    DWORD old = 0;
    return VirtualProtect(start, size, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old) != 0;
}

// The 1 puts OnFault ahead of the vectored handlers registered before it.
GuardTrap::GuardTrap() { g_handler = AddVectoredExceptionHandler(1, OnFault); }

GuardTrap::~GuardTrap() {
    if (g_handler != nullptr) RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
}

// Windows has no cheap copy of a process to run a call in; the call runs here, and the
// check's line, printed first, tells which call a crash ended in.
int RunIsolated(int (*call)(void* context), void* context, bool* crashed, std::string* crash) {
    *crashed = false;
    crash->clear();
    // Flushed first so that the line naming this call is out even if the call ends the process.
    std::fflush(nullptr);
    return call(context);
}

bool FileExists(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool FolderExists(const std::string& path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CheckFolders returns at once on this answer, so the registry, endpoint and temporary folder
// lines do not appear.
bool FoldersHaveOwners() { return false; }

// Windows keeps the temporary folder per user and guards it with its access lists.
std::string SharedFolderProblem(const std::string& path) {
    return FolderExists(path) ? std::string() : std::string("does not exist");
}

std::string OwnFileProblem(const std::string&) { return std::string(); }

std::string PrivateFolderProblem(const std::string&, bool) { return std::string(); }
std::string AncestorsProblem(const std::string&) { return std::string(); }

std::string MakeScratchFolder() {
    const std::string base = TemporaryFolder().empty() ? std::string(".") : TemporaryFolder();
    // CreateDirectoryA fails when the name exists, so a folder left by an earlier process with the
    // same id only costs one attempt. After 100 failures the result is empty.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "zantrel_check.%lu.%u", GetCurrentProcessId(), attempt);
        const std::string path = Join(base, name);
        if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    }
    return std::string();
}

void RemoveTree(const std::string& path) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(Join(path, "*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            const std::string child = Join(path, name);
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveTree(child);
            } else {
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}

std::string AbsolutePath(const std::string& path) {
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    // A return of at least the buffer size means the path did not fit; the path is then given back
    // unchanged.
    return n == 0 || n >= sizeof full ? path : std::string(full);
}

bool SameFile(const std::string& a, const std::string& b) {
    auto plain = [](std::string p) {
        if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
        p = AbsolutePath(p);
        for (char& c : p) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return p;
    };
    return plain(a) == plain(b);
}

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    // C:\x gives C: without its backslash; Join puts one back when a name follows.
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

int FileBitness(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    unsigned char header[0x40] = {};
    int bits = 0;
    if (std::fread(header, 1, sizeof header, f) == sizeof header && header[0] == 'M' && header[1] == 'Z') {
        // The PE header's offset is stored low byte first at 0x3C: bytes 80 00 00 00 give 0x80.
        const long pe = static_cast<long>(header[0x3C] | header[0x3D] << 8 | header[0x3E] << 16 | header[0x3F] << 24);
        unsigned char signature[6] = {};
        if (std::fseek(f, pe, SEEK_SET) == 0 && std::fread(signature, 1, sizeof signature, f) == sizeof signature &&
            std::memcmp(signature, "PE\0\0", 4) == 0) {
            // The machine field follows the four signature bytes, low byte first: 64 86 gives
            // 0x8664, a 64-bit program. Other machines than the two tested give 0.
            const unsigned machine = signature[4] | signature[5] << 8;
            bits = machine == 0x14c ? 32 : machine == 0x8664 ? 64 : 0;
        }
    }
    std::fclose(f);
    return bits;
}

// A 64-bit client's activation looks in its own view first, then in the 32-bit view where a
// 32-bit server registered itself.
std::vector<RegistryView> RegistryViews() {
    // The flags are combined with KEY_READ when ReadString opens a key.
    return {RegistryView{"64-bit view", KEY_WOW64_64KEY}, RegistryView{"32-bit view", KEY_WOW64_32KEY}};
}

std::string RegistryFolder() { return std::string(); }
std::string EndpointFolder() { return std::string(); }
// -1 means unknown, as opposed to 0 for no server; CheckEngineInUse skips its check on it.
long RunningServer(const std::string&) { return -1; }

}  // namespace zcheck
