// What the library does when a process loads and unloads it.  The operating system's
// notification (a library constructor, or DllMain) lives in library_entry.cpp and calls these.
#pragma once

#include <string>

namespace zantrel {

// Rotates the logs of earlier runs, sets up the logger and the apartment tracker.
void OnProcessAttach();
// Destroys the logger and the tracker.
void OnProcessDetach();

// The rotation of the log files in `folder` (which ends with the separator):
// backup 4 to 5, ..., 1 to 2, the log to backup 1, all as copies; then the log is deleted.
// Every failure is ignored.
void RotateLogs(const std::string& folder);

// The log files' names.
inline constexpr char kLogFileName[] = "vkzantrel.log";
std::string BackupFileName(int n);  // "vkzantrel.<n>.bck"

}  // namespace zantrel
