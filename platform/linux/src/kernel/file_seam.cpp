// The replaceable table of the atomic writer's system calls (platform/file_seam.h).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "platform/file_seam.h"

namespace platform::seam {
namespace {

// openat is variadic, so a wrapper with a fixed mode parameter is what the table can point to. The
// mode matters only when flags create a file.
int SystemOpenAt(int folder, const char* name, int flags, mode_t mode) { return ::openat(folder, name, flags, mode); }
ssize_t SystemWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int SystemFsync(int fd) { return ::fsync(fd); }
int SystemRenameAt(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameat(fromFolder, from, toFolder, to);
}

constexpr FileCalls kSystem = {&SystemOpenAt, &SystemWrite, &SystemFsync, &SystemRenameAt};
// Holds a pointer, not a copy: an installed table must outlive its use. It is never null.
std::atomic<const FileCalls*> installed{&kSystem};

}  // namespace

const FileCalls& SystemFileCalls() { return kSystem; }

// The acquire pairs with the release in InstallFileCalls, so a new table's contents are visible.
const FileCalls& CurrentFileCalls() { return *installed.load(std::memory_order_acquire); }

// Null brings back the system's calls. The previous table is returned so that it can be
// reinstalled.
const FileCalls* InstallFileCalls(const FileCalls* calls) {
    return installed.exchange(calls != nullptr ? calls : &kSystem, std::memory_order_acq_rel);
}

}  // namespace platform::seam
