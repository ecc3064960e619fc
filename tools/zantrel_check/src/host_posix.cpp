/*
 * Implements for POSIX systems the host calls that the checks use: guard-page mappings with their
 * fault handler, isolated calls, and file, folder and registry-location queries. A GuardTrap
 * routes SIGSEGV and SIGBUS to OnFault, which lets TakeGuardFault claim the fault and otherwise
 * hands it to the handler saved when the trap was set. RunIsolated runs a call in a forked child
 * and takes the result back through a pipe, so a crash there leaves this process alive. The folder
 * checks return an empty string when nothing is wrong, or a phrase that the caller puts behind the
 * path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>

#include "host.h"
#include "host_pages.h"
#include "report.h"
#include "zwin/locations.h"

namespace zcheck {
namespace {

// In milliseconds, as poll takes it. RunIsolated kills a child that has not answered by then.
constexpr int kIsolatedCallTimeoutMs = 10000;

// Filled by the GuardTrap constructor and read inside the signal handler. One trap may live at a
// time: a second would save OnFault itself as the previous handler, and ChainToPrevious would then
// call it without end.
struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

void ChainToPrevious(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal == SIGBUS ? g_previous_bus : g_previous_segv;
    // SA_SIGINFO tells which form of handler was saved. The two pointers may share storage, so the
    // flag has to be tested before either is called.
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // Default action: restore it and let the fault happen again.
    ::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    // Returning from the handler runs the faulting instruction again. That makes progress because
    // TakeGuardFault has already made the page accessible.
    if (pages::TakeGuardFault(reinterpret_cast<uintptr_t>(info->si_addr))) return;
    ChainToPrevious(signal, info, context);
}

}  // namespace

size_t pages::PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

unsigned char* pages::Map(size_t size) {
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null, so it is translated to the null
    // that Map promises.
    return mapping == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapping);
}

void pages::Unmap(unsigned char* base, size_t size) { ::munmap(base, size); }

bool pages::Protect(unsigned char* start, size_t size, bool accessible) {
    // mprotect wants start on a page boundary; callers get the unit from PageSize.
    return ::mprotect(start, size, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

// Both signals are taken because systems differ in which one an access to a protected page raises.
GuardTrap::GuardTrap() {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &g_previous_segv);
    ::sigaction(SIGBUS, &action, &g_previous_bus);
}

GuardTrap::~GuardTrap() {
    ::sigaction(SIGSEGV, &g_previous_segv, nullptr);
    ::sigaction(SIGBUS, &g_previous_bus, nullptr);
}

// Only the int comes back from the child; what the call changes in memory is lost with it. When no
// pipe or child can be had, or the child times out, the call runs in this process and its changes
// stay. crash is written only when *crashed becomes true, and the return value is then 0.
int RunIsolated(int (*call)(void* context), void* context, bool* crashed, std::string* crash) {
    *crashed = false;
    int fds[2];
    if (::pipe(fds) != 0) return call(context);
    // Text still buffered at the fork would exist in both processes and could come out twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return call(context);
    }
    if (child == 0) {
        ::close(fds[0]);
        // The child leaves through _exit after this, so the exit handlers and static destructors
        // copied from the parent do not run in it.
        const int result = call(context);
        ssize_t written = ::write(fds[1], &result, sizeof result);
        (void)written;
        ::_exit(0);
    }
    ::close(fds[1]);
    // A library with threads of its own may hang in the copy of the process, which has only
    // this thread: after a while the child goes and the call runs here instead.
    pollfd answer{fds[0], POLLIN, 0};
    int ready = 0;
    // A signal may interrupt poll without an answer; the wait then starts again with the full
    // time.
    while ((ready = ::poll(&answer, 1, kIsolatedCallTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
        ::kill(child, SIGKILL);
        // The killed child is still waited for, or it would remain as a zombie.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(fds[0]);
        return call(context);
    }
    int result = 0;
    // If the child died without writing, this read returns 0 rather than blocking, because the
    // parent has closed its own copy of the write end.
    const ssize_t got = ::read(fds[0], &result, sizeof result);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof result)) {
        *crashed = true;
        if (WIFSIGNALED(status)) {
            *crash = std::string("crashed (") + strsignal(WTERMSIG(status)) + ")";
        } else {
            // A sanitizer's fault handler ends the process with an exit code of its own.
            *crash = "crashed (ended without answering, exit code " + std::to_string(WEXITSTATUS(status)) + ")";
        }
        return 0;
    }
    return result;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FoldersHaveOwners() { return true; }

// strict refuses every permission of group and others (077), otherwise only their write permission
// (022). Mode 0755 passes the loose test, since 0755 & 022 is 0, but fails the strict one, since
// 0755 & 077 is 055. lstat looks at a link itself, so a link to a good folder is refused too.
std::string PrivateFolderProblem(const std::string& path, bool strict) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "is a symbolic link, not a folder";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    const std::string mode = Format("%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (st.st_uid != ::geteuid()) {
        return "belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(::geteuid()) + ")";
    }
    if ((st.st_mode & (strict ? 077 : 022)) != 0) {
        return std::string("has mode ") + mode +
               (strict ? ": other users may enter it" : ": other users may write to it");
    }
    return std::string();
}

std::string AncestorsProblem(const std::string& path) {
    // The folders of the resolved path, as the registry checks them.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path + " cannot be resolved: " + std::strerror(errno);
    const std::string real(resolved);
    std::free(resolved);
    // For /home/u/reg this visits /home/u, /home and /. FolderOf("/") is "/" again, so the root
    // has to end the loop explicitly.
    for (std::string folder = FolderOf(real); !folder.empty();
         folder = folder == "/" ? std::string() : FolderOf(folder)) {
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return folder + " is not a folder";
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            return folder + " above it belongs to uid " + std::to_string(st.st_uid);
        }
        // The sticky bit keeps users from renaming or deleting each other's entries, so 1777
        // passes where 0777 does not.
        if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
            return folder + Format(" above it has mode %04o: others may replace what lies in it",
                                   static_cast<unsigned>(st.st_mode & 07777));
        }
    }
    return std::string();
}

std::string SharedFolderProblem(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (::access(path.c_str(), W_OK | X_OK) != 0) return "is not writable by this user";
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return Format(
            "has mode %04o: others may write to it and it is not sticky, so they can replace this user's "
            "files in it",
            static_cast<unsigned>(st.st_mode & 07777));
    }
    return std::string();
}

std::string OwnFileProblem(const std::string& path) {
    struct stat st;
    // A file that is not there is no problem, so a failing lstat yields the empty string.
    if (::lstat(path.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != ::geteuid()) return "belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
    return std::string();
}

std::string MakeScratchFolder() {
    std::string base = TemporaryFolder();
    if (base.empty()) base = "/tmp";
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string pattern = base + "/zantrel_check.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (::mkdtemp(text.data()) == nullptr) return std::string();
    return text.data();
}

void RemoveTree(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st;
            // lstat keeps a link to a folder from being entered; the link itself is unlinked.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                RemoveTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Device and inode identify a file under different names or links. If either path cannot be
// examined, the texts decide.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a == b;
}

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

int FileBitness(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    unsigned char ident[EI_NIDENT] = {};
    const ssize_t n = ::read(fd, ident, sizeof ident);
    ::close(fd);
    if (n != EI_NIDENT || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return 0;
    return ident[EI_CLASS] == ELFCLASS32 ? 32 : ident[EI_CLASS] == ELFCLASS64 ? 64 : 0;
}

// A single view with no name and no flag; callers take the empty name as a sign to mention no
// view.
std::vector<RegistryView> RegistryViews() { return {RegistryView{"", 0}}; }

std::string RegistryFolder() { return zwin::RegistryRootFolder(); }
std::string EndpointFolder() { return zwin::ComEndpointFolder(); }

long RunningServer(const std::string& clsidText) {
    const std::string endpoint = EndpointFolder();
    if (endpoint.empty()) return 0;
    const int fd = ::open(Join(endpoint, clsidText).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    // Signal 0 sends nothing and only tests whether the process can be signalled. 0 stands for no
    // running server.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0 ? pid : 0;
}

}  // namespace zcheck
