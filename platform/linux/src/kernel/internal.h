// Helpers shared by the kernel slice of the Linux platform layer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "zwin/types.h"

namespace zwin {

// The Win32 error code that stands for a POSIX errno value.
DWORD Win32ErrorFromErrno(int err);
// SetLastError(Win32ErrorFromErrno(err)).
void SetLastErrorFromErrno(int err);

// The temporary folder when TMPDIR is not set: $XDG_RUNTIME_DIR/zwin-temp when that runtime
// folder is this user's, else /tmp/zwin-temp-<uid>.
std::string PrivateTemporaryFolder();
// Creates the folder (mode 0700) when missing and checks it: a real folder, not a link, of
// this user, with no access for group or others.  False (errno EACCES) when it is not.
bool PreparePrivateFolder(const std::string& dir);

// Keeps, for the calling thread, the dynamic linker's account of a failed load that set the
// last error to code, so that FormatMessageA can give it for a message whose inserts it
// cannot fill ("%1 is not a valid Win32 application.").
void RecordLoadFailure(DWORD code, const char* reason);

// Writes all size bytes to fd, again after a signal and after a short write.  False (errno
// set) on the first failed write.
bool WriteAll(int fd, const char* data, std::size_t size);

// A kernel object behind a HANDLE.  Handles are small numbers into a process-wide table, so
// a stale or invented handle is refused (ERROR_INVALID_HANDLE) instead of being followed,
// and an object stays alive while a wait on it is in progress even if its handle is closed.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // WAIT_OBJECT_0 or WAIT_TIMEOUT.
    virtual DWORD Wait(DWORD milliseconds) = 0;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
bool RemoveHandle(HANDLE handle);

}  // namespace zwin
