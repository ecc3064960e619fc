#include "library_setup.h"

#include "apartment_tracker.h"
#include "log.h"
#include "platform/files.h"
#include "platform/win32.h"

namespace zantrel {

std::string BackupFileName(int n) { return "vkzantrel." + std::to_string(n) + ".bck"; }

namespace {

// The temporary folder may be shared with other users (TMPDIR): the rotation touches only
// this user's own regular files, never a link that someone else planted under a log's name,
// and the copies it makes are this user's alone.
bool FileExists(const std::string& path) { return platform::OwnFileExists(path.c_str()); }

// The temporary folder as the system reports it into a 260-byte buffer; empty when it
// cannot be determined or does not fit.
std::string TemporaryFolder() {
    char buffer[MAX_PATH];
    const DWORD length = GetTempPathA(sizeof buffer, buffer);
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

}  // namespace

void RotateLogs(const std::string& folder) {
    for (int n = 5; n >= 2; --n) {
        const std::string older = folder + BackupFileName(n - 1);
        if (FileExists(older)) platform::CopyOwnFile(older.c_str(), (folder + BackupFileName(n)).c_str());
    }
    const std::string log = folder + kLogFileName;
    if (FileExists(log)) platform::CopyOwnFile(log.c_str(), (folder + BackupFileName(1)).c_str());
    // Removing a name never follows it; what stays (another user's file) is refused below.
    DeleteFileA(log.c_str());
}

void OnProcessAttach() {
    CoInitializeThread::StartUp();
    // Without a temporary folder there is nowhere to keep the logs: no rotation, no log.
    const std::string folder = TemporaryFolder();
    if (folder.empty()) return;
    RotateLogs(folder);
    log::SetUp(folder + kLogFileName, log::kInfo);
}

void OnProcessDetach() {
    log::TearDown();
    CoInitializeThread::CleanUp();
}

}  // namespace zantrel
