// Opening files that someone else may have put in the way (platform/files.h), on Windows:
// CreateFileA with sharing for other readers and writers, then checks on the open handle.
// Only disk files are accepted (not a console, a pipe or another device name), a reparse
// point (symbolic link, junction) is opened as itself and refused, and the owner of a file
// in a shared folder must be this process's user (or its token's default owner, which an
// elevated administrator's new files get).
//
// WriteFileAtomically: a new file of a unique name beside the target (CREATE_NEW), flushed
// with FlushFileBuffers, then MoveFileExA with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH, which replaces a link at the target instead of following it.
#include "platform/files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_seam.h"

namespace platform {
namespace {

// Sharing must also admit the access other open handles already have; without the write flag, a
// file that another process is writing could not be opened.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Sole owner of a handle: closes it on every return path unless release() has handed it on. Not
// copyable, since two owners would close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, other Windows calls as null; both count
    // as empty here.
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

// The reparse test works only on a handle opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise a
// link has already been followed and info describes its target.
bool IsPlainDiskFile(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    if (!GetFileInformationByHandle(h, info)) return false;
    return (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The token's user and default owner.
bool TokenSids(std::vector<BYTE>* user, std::vector<BYTE>* owner) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    auto query = [token](TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>* out) {
        DWORD size = 0;
        // The first call is expected to fail and only gives the size needed; the second fills the
        // buffer.
        GetTokenInformation(token, kind, nullptr, 0, &size);
        if (size == 0) return false;
        out->resize(size);
        return GetTokenInformation(token, kind, out->data(), size, &size) != FALSE;
    };
    const bool ok = query(TokenUser, user) && query(TokenOwner, owner);
    CloseHandle(token);
    return ok;
}

// The handle needs READ_CONTROL for the owner to be read. A failed query counts as not owned, so
// callers refuse the file.
bool OwnedByThisUser(HANDLE h) {
    PSID fileOwner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &fileOwner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    std::vector<BYTE> user, owner;
    bool mine = false;
    if (fileOwner != nullptr && TokenSids(&user, &owner)) {
        // Both SIDs are pointers into the user and owner buffers, which must outlive the
        // comparison.
        const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        const PSID ownerSid = reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
        mine = EqualSid(fileOwner, userSid) || EqualSid(fileOwner, ownerSid);
    }
    // fileOwner points into this descriptor, so it is freed only after the comparison.
    LocalFree(descriptor);
    return mine;
}

// Follows links and does not look at the owner, unlike OpenOwnHandle. The checks use the open
// handle rather than the path, so they describe the very file that will be read. The caller owns
// the returned handle.
HANDLE OpenRegularHandle(const char* path, DWORD access, size_t maxBytes) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Handle h(CreateFileA(path, access, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Joined in 64 bits, as the low half alone would make a file of exactly 4 GiB look empty. A
    // size equal to maxBytes is accepted.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return INVALID_HANDLE_VALUE;
    }
    return h.release();
}

// An existing own file, or a new one; never through a reparse point.
HANDLE OpenOwnHandle(const char* path, DWORD access) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // OPEN_ALWAYS keeps the content of an existing file, so nothing is lost if the checks below
    // refuse it. READ_CONTROL is added for the owner query, and the reparse flag opens a link
    // itself, whose attribute IsPlainDiskFile then rejects.
    Handle h(CreateFileA(path, access | READ_CONTROL, kShare, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    if (!IsPlainDiskFile(h.get(), &info) || !OwnedByThisUser(h.get())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return h.release();
}

// Takes over h whatever the outcome: the caller must not close it, even when null is returned. On
// success, fclose on the stream closes the handle too.
std::FILE* StreamOf(HANDLE h, int flags, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    // The descriptor owns the handle by now, so _close releases both; a CloseHandle as well would
    // close it twice.
    if (f == nullptr) _close(fd);
    return f;
}

// A name for the temporary file beside path, unique in this process and across processes.
std::string TemporaryName(const char* path) {
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%lx-%x-%llx", static_cast<unsigned long>(GetCurrentProcessId()),
                  counter.fetch_add(1), static_cast<unsigned long long>(GetTickCount64()));
    return std::string(path) + suffix;
}

// Whether the name may take a new file: missing, a link (replaced), or a plain file that is
// not read-only.
bool Replaceable(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

bool WriteAllTo(HANDLE h, const char* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// The old file's bytes from offset on (a link is not followed).
std::string OldTail(const char* path, size_t offset) {
    Handle h(CreateFileA(path, GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.valid() || !IsPlainDiskFile(h.get(), &info)) return std::string();
    std::string old;
    char buffer[16 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        if (old.size() + n > kMaxReadFileSize) break;
        old.append(buffer, n);
    }
    return old.size() > offset ? old.substr(offset) : std::string();
}

}  // namespace

bool WriteFileAtomically(const char* path, const void* data, size_t size, bool keepTail) {
    if (path == nullptr || *path == '\0' || (data == nullptr && size > 0)) {
        SetLastError(path == nullptr || *path == '\0' ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!Replaceable(path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        errno = EACCES;
        return false;
    }
    const std::string tail = keepTail ? OldTail(path, size) : std::string();
    const std::string temporary = TemporaryName(path);
    HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = WriteAllTo(h, static_cast<const char*>(data), size) && WriteAllTo(h, tail.data(), tail.size()) &&
              FlushFileBuffers(h) != FALSE;
    DWORD error = GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = false;
        error = GetLastError();
    }
    if (ok) {
        seam::CrashPoint("atomic-write:before-rename");
        ok = MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileA(temporary.c_str());
        SetLastError(error);
        errno = EIO;
        return false;
    }
    seam::CrashPoint("atomic-write:renamed");
    return true;
}

bool CanWriteFile(const char* path) { return path != nullptr && *path != '\0' && Replaceable(path); }

std::FILE* OpenRegularFile(const char* path, const char* mode, size_t maxBytes) {
    // Only a "+" in mode matters; without one, or with a null mode, the file is opened for
    // reading. It is neither created nor truncated.
    const bool update = mode != nullptr && std::strchr(mode, '+') != nullptr;
    HANDLE h = OpenRegularHandle(path, update ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, maxBytes);
    if (h == INVALID_HANDLE_VALUE) {
        // As fopen would leave it, for callers that tell a missing file from another failure.
        const DWORD error = GetLastError();
        // Other errors, including a file above maxBytes, become EACCES.
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return nullptr;
    }
    return StreamOf(h, update ? _O_RDWR : _O_RDONLY, update ? "r+b" : "rb");
}

std::FILE* CreateFileForWriting(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // OPEN_ALWAYS rather than CREATE_ALWAYS, so that an existing file is emptied only after its
    // type has been checked.
    Handle h(CreateFileA(path, GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return nullptr;
    const DWORD type = GetFileType(h.get());
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = type == FILE_TYPE_DISK && GetFileInformationByHandle(h.get(), &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    // The file pointer is still at 0, so SetEndOfFile empties the file. Character devices, such as
    // the console or NUL, are accepted too and skip this step, having no length to cut.
    if (!(disk || type == FILE_TYPE_CHAR) || (disk && !SetEndOfFile(h.get()))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return StreamOf(h.release(), _O_WRONLY, "wb");
}

// On failure contents is left empty, never holding a partial read.
bool ReadRegularFile(const char* path, std::string* contents, size_t maxBytes) {
    contents->clear();
    Handle h(OpenRegularHandle(path, GENERIC_READ, maxBytes));
    if (!h.valid()) return false;
    char buffer[16 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) {
            contents->clear();
            return false;
        }
        if (n == 0) return true;
        // The size check at opening is not enough, because kShare lets others extend the file
        // during the read. With maxBytes 20000, a first block of 16384 fits, but a second of 5000
        // would make 21384 and fails.
        if (contents->size() + n > maxBytes) {
            contents->clear();
            return false;
        }
        contents->append(buffer, n);
    }
}

bool OwnFileExists(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    // An early refusal by path, without opening the file. The answer rests on the handle below,
    // since the path may name something else by then.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return false;
    // READ_CONTROL is enough for the owner query, so the file's data need not be readable.
    Handle h(CreateFileA(path, READ_CONTROL, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    return h.valid() && IsPlainDiskFile(h.get(), &info) && OwnedByThisUser(h.get());
}

std::FILE* OpenOwnFileForAppend(const char* path) {
    // With FILE_APPEND_DATA but no FILE_WRITE_DATA, writes to a local file go to its end and
    // cannot overwrite earlier content.
    HANDLE h = OpenOwnHandle(path, FILE_APPEND_DATA | SYNCHRONIZE);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return StreamOf(h, _O_WRONLY | _O_APPEND, "ab");
}

// Both files must be plain disk files owned by this user. The source is checked first, so a
// refused source neither creates nor empties the target. A read or write error later on returns
// false with the target partly written.
bool CopyOwnFile(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    Handle source(CreateFileA(from, GENERIC_READ | READ_CONTROL, kShare, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION sourceInfo;
    if (!source.valid() || !IsPlainDiskFile(source.get(), &sourceInfo) || !OwnedByThisUser(source.get())) return false;
    Handle target(OpenOwnHandle(to, GENERIC_WRITE));
    BY_HANDLE_FILE_INFORMATION targetInfo;
    if (!target.valid() || !GetFileInformationByHandle(target.get(), &targetInfo)) return false;
    // Volume serial number and file index identify a file even under two spellings or hard links.
    // Emptying the target would then destroy the source.
    if (targetInfo.dwVolumeSerialNumber == sourceInfo.dwVolumeSerialNumber &&
        targetInfo.nFileIndexHigh == sourceInfo.nFileIndexHigh && targetInfo.nFileIndexLow == sourceInfo.nFileIndexLow)
        return false;
    // OpenOwnHandle keeps old content, so the target is cut to zero here; otherwise a shorter copy
    // would leave the old tail behind.
    if (SetFilePointer(target.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(target.get()))
        return false;
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(source.get(), buffer, sizeof buffer, &n, nullptr)) return false;
        // A successful read of zero bytes is the end of the file and the only way to return true.
        if (n == 0) return true;
        DWORD written = 0;
        if (!WriteFile(target.get(), buffer, n, &written, nullptr) || written != n) return false;
    }
}

}  // namespace platform
