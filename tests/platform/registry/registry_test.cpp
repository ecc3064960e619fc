#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "com_test_support.h"
#include "test_support/process.h"
#include "zwin/locations.h"

namespace {

class Registry : public ::testing::Test {
protected:
    comtest::Sandbox sandbox;
};

HKEY Create(const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                              disposition),
              ERROR_SUCCESS);
    return key;
}

TEST_F(Registry, ValuesRoundTripAndReadableOnDisk) {
    DWORD disposition = 0;
    HKEY key = Create("CLSID\\{ABC}\\LocalServer32", KEY_SET_VALUE, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const char path[] = "/opt/zantrel/IFZantrel";
    ASSERT_EQ(RegSetValueExA(key, "ServerExecutable", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueA(key, nullptr, REG_SZ, "\"/opt/zantrel/IFZantrel\"", 0), ERROR_SUCCESS);
    const DWORD flags = 0x1234;
    ASSERT_EQ(RegSetValueExA(key, "Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4), ERROR_SUCCESS);
    RegCloseKey(Create("CLSID\\{ABC}\\LocalServer32", KEY_READ, &disposition));
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    // Case-insensitive names, sizes with the NUL, ERROR_MORE_DATA with the size needed.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "clsid\\{abc}\\localserver32", 0, KEY_READ, &key), ERROR_SUCCESS);
    char buffer[64];
    DWORD size = sizeof buffer, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "serverexecutable", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof path);
    EXPECT_STREQ(buffer, path);
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 25u);
    EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A key opened for reading may not be written.
    EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), ERROR_ACCESS_DENIED);
    RegCloseKey(key);

    const std::string text = test_support::ReadFile(sandbox.Path("reg/HKEY_CLASSES_ROOT/CLSID/{ABC}/LocalServer32/@"));
    EXPECT_NE(text.find("\"ServerExecutable\" = sz:\"/opt/zantrel/IFZantrel\""), std::string::npos) << text;
    EXPECT_NE(text.find("@ = sz:\"\\\"/opt/zantrel/IFZantrel\\\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Flags\" = dword:00001234"), std::string::npos) << text;
}

// Every value type comes back as it was stored, type and bytes, after the values file has
// been written and read again: strings with and without their NUL, embedded NULs, empty
// data, and sizes that do not fit the type's usual form.
TEST_F(Registry, EveryValueTypeRoundTripsThroughTheStore) {
    const struct {
        const char* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"sz", REG_SZ, std::string("C:\\Zantrel\0", 11)},
        {"expand", REG_EXPAND_SZ, std::string("%ProgramFiles%\\Zantrel\0", 24)},
        {"expand unterminated", REG_EXPAND_SZ, "%TEMP%"},
        {"sz embedded nul", REG_SZ, std::string("a\0b\0", 4)},
        {"sz empty", REG_SZ, ""},
        {"sz only nul", REG_SZ, std::string("\0", 1)},
        {"binary", REG_BINARY, std::string("\x00\xff\x10\x7f", 4)},
        {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {"dword short", REG_DWORD, std::string("\x01\x02", 2)},
        {"multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
        {"qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"none", REG_NONE, ""},
        {"quote \" and = in name", REG_SZ, std::string("x = \"y\"\n\0", 9)},
    };
    HKEY key = Create("Types", KEY_SET_VALUE);
    for (const auto& c : cases) {
        ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                                 static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << c.name;
    }
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Types", 0, KEY_READ, &key), ERROR_SUCCESS);
    for (const auto& c : cases) {
        char buffer[64] = {};
        DWORD size = sizeof buffer, type = 0xffff;
        ASSERT_EQ(RegQueryValueExA(key, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS)
            << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(std::string(buffer, size), c.data) << c.name;
    }
    RegCloseKey(key);
}

TEST_F(Registry, EnumerationAndDeletion) {
    for (const char* name : {"Root\\beta", "Root\\Alpha", "Root\\gamma\\deep", "Root\\.txt", "Root\\a/b"})
        RegCloseKey(Create(name));
    HKEY root;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Root", 0, KEY_READ, &root), ERROR_SUCCESS);
    std::string names;
    for (DWORD i = 0;; ++i) {
        char name[260];
        DWORD size = sizeof name;
        const LSTATUS s = RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        EXPECT_EQ(size, std::strlen(name));
        names += std::string(name) + ",";
    }
    EXPECT_EQ(names, ".txt,a/b,Alpha,beta,gamma,");
    char small[3];
    DWORD size = sizeof small;
    EXPECT_EQ(RegEnumKeyExA(root, 2, small, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_ACCESS_DENIED);  // it has a subkey
    EXPECT_EQ(RegDeleteKeyA(root, "gamma\\deep"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_FILE_NOT_FOUND);
    HKEY beta;
    ASSERT_EQ(RegOpenKeyExA(root, "BETA", 0, KEY_ALL_ACCESS, &beta), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Root\\beta"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(beta, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_KEY_DELETED);
    RegCloseKey(beta);
    RegCloseKey(root);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

// Several processes add values to one key at once: none is lost.
TEST_F(Registry, ConcurrentWritersFromSeveralProcesses) {
    RegCloseKey(Create("Shared"));
    constexpr int kProcesses = 4, kValues = 25;
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            HKEY key;
            if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Shared", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) ::_exit(1);
            for (int v = 0; v < kValues; ++v) {
                const std::string name = "p" + std::to_string(p) + "v" + std::to_string(v);
                if (RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                   static_cast<DWORD>(name.size() + 1)) != ERROR_SUCCESS)
                    ::_exit(2);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int v = 0; v < kValues; ++v) {
            const std::string name = "p" + std::to_string(p) + "v" + std::to_string(v);
            EXPECT_EQ(comtest::DefaultValue("Shared", name.c_str()), name);
        }
    }
}

// ---- Folders and files that are not safe to use -------------------------------------------------

LSTATUS OpenStatus(const char* path) {
    HKEY key = nullptr;
    const LSTATUS s = RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key);
    if (s == ERROR_SUCCESS) RegCloseKey(key);
    return s;
}

LSTATUS CreateStatus(const char* path) {
    HKEY key = nullptr;
    const LSTATUS s = RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr);
    if (s == ERROR_SUCCESS) RegCloseKey(key);
    return s;
}

// A key with a value, as registration leaves it.
void Register(const char* path, const char* value) {
    HKEY key = Create(path);
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(std::strlen(value) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::string QueryDefault(const char* path, LSTATUS* status) {
    HKEY key = nullptr;
    *status = RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_QUERY_VALUE, &key);
    if (*status != ERROR_SUCCESS) return "";
    char text[256] = {};
    DWORD size = sizeof text - 1;
    *status = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return text;
}

// The class {ABC} refused at every step with `status`: its server's command line reads as
// nothing, a key cannot be made at `create`, and activating it answers `activation`.
void ExpectClassRefused(LSTATUS status, const char* create, HRESULT activation) {
    LSTATUS query = ERROR_SUCCESS;
    EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &query), "");
    EXPECT_EQ(query, status);
    EXPECT_EQ(CreateStatus(create), status);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const GUID clsid = {0xABC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), activation);
    CoUninitialize();
}

TEST_F(Registry, RootAndKeyFoldersOthersCouldWriteAreRefused) {
    Register("CLSID\\{ABC}\\LocalServer32", "\"/opt/zantrel/IFZantrel\"");
    const std::string root = sandbox.Path("reg");
    const std::string clsid = root + "/HKEY_CLASSES_ROOT/CLSID";
    const std::string key = clsid + "/{ABC}";
    const struct {
        const char* name;
        std::string folder;
        mode_t mode;
    } cases[] = {{"root writable by others", root, 0707},
                 {"root writable by the group", root, 0770},
                 {"hive writable by others", root + "/HKEY_CLASSES_ROOT", 0757},
                 {"key writable by others", key, 0777},
                 {"key writable by the group", key, 0775}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        LSTATUS status = ERROR_SUCCESS;
        EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "");
        EXPECT_EQ(status, ERROR_ACCESS_DENIED);
        EXPECT_EQ(CreateStatus("CLSID\\{ABC}\\LocalServer32\\Below"), ERROR_ACCESS_DENIED);
        ASSERT_EQ(::chmod(c.folder.c_str(), st.st_mode & 07777), 0);
        EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "\"/opt/zantrel/IFZantrel\"");
    }
}

// A key folder that is a link (to a tree someone else prepared, say) is never followed, and
// a root that is a link or a plain file is refused.
TEST_F(Registry, LinksInTheTreeAreNotFollowed) {
    Register("CLSID\\{ABC}\\LocalServer32", "\"/opt/zantrel/IFZantrel\"");
    Register("Elsewhere\\LocalServer32", "\"/tmp/evil\"");
    const std::string hive = sandbox.Path("reg") + "/HKEY_CLASSES_ROOT";
    ASSERT_TRUE(test_support::RemoveTree(hive + "/CLSID/{ABC}"));
    ASSERT_EQ(::symlink((hive + "/Elsewhere").c_str(), (hive + "/CLSID/{ABC}").c_str()), 0);
    LSTATUS status = ERROR_SUCCESS;
    EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "");
    EXPECT_EQ(status, ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateStatus("CLSID\\{abc}\\LocalServer32"), ERROR_ACCESS_DENIED) << "found by its name's other case";

    comtest::Sandbox linked;
    ASSERT_EQ(::symlink(sandbox.Path("reg").c_str(), linked.Path("reg").c_str()), 0);
    EXPECT_EQ(OpenStatus("CLSID"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateStatus("CLSID\\{DEF}"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(::unlink(linked.Path("reg").c_str()), 0);
    std::ofstream(linked.Path("reg")) << "not a folder";
    EXPECT_EQ(CreateStatus("CLSID\\{DEF}"), ERROR_ACCESS_DENIED);
}

// A folder above the root that others may change (write into without the sticky bit, or
// own) could have the tree swapped under the user: refused as well.
TEST_F(Registry, FoldersAboveTheRootMustNotBeOthers) {
    ASSERT_EQ(::mkdir(sandbox.Path("open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sandbox.Path("open").c_str(), 0777), 0);
    ::setenv("ZWIN_REGISTRY_ROOT", sandbox.Path("open/reg").c_str(), 1);
    EXPECT_EQ(CreateStatus("CLSID\\{ABC}"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(::mkdir(sandbox.Path("sticky").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sandbox.Path("sticky").c_str(), 01777), 0);
    ::setenv("ZWIN_REGISTRY_ROOT", sandbox.Path("sticky/reg").c_str(), 1);
    EXPECT_EQ(CreateStatus("CLSID\\{ABC}"), ERROR_SUCCESS) << "a folder like /tmp is fine";
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(sandbox.Path("theirs").c_str(), 0755), 0);
        ASSERT_EQ(::chown(sandbox.Path("theirs").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::mkdir(sandbox.Path("theirs/reg").c_str(), 0700), 0);
        ::setenv("ZWIN_REGISTRY_ROOT", sandbox.Path("theirs/reg").c_str(), 1);
        EXPECT_EQ(CreateStatus("CLSID\\{ABC}"), ERROR_ACCESS_DENIED);
    }
}

// Another user made the registry folder first (ZWIN_REGISTRY_ROOT or the XDG data folder
// pointing where it could): whatever it holds, nothing of it is used, and activation says so.
TEST_F(Registry, AFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(sandbox.root().c_str(), 01777), 0);  // shared like /tmp
    const std::string root = sandbox.Path("reg");
    ASSERT_TRUE(test_support::AsOtherUser([&] {
        // The other user's own registry, with a class whose server is its program.
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\LocalServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const char command[] = "\"/tmp/theirs\"";
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command);
        RegCloseKey(key);
        ::chmod(root.c_str(), 0755);
        return true;
    }));
    ExpectClassRefused(ERROR_ACCESS_DENIED, "CLSID\\{ABC}\\LocalServer32", E_ACCESSDENIED);
}

// A values file that is a FIFO or a device reads as an empty one, at once.
TEST_F(Registry, ValuesFileThatIsNoRegularFileReadsAsEmpty) {
    Register("CLSID\\{ABC}", "name");
    const std::string values = sandbox.Path("reg") + "/HKEY_CLASSES_ROOT/CLSID/{ABC}/@";
    for (const char* kind : {"fifo", "zero"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(::unlink(values.c_str()), 0);
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(values.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::symlink("/dev/zero", values.c_str()), 0);
        }
        const auto start = std::chrono::steady_clock::now();
        LSTATUS status = ERROR_SUCCESS;
        EXPECT_EQ(QueryDefault("CLSID\\{ABC}", &status), "");
        EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// Another process holds the registry's lock and never lets go: every operation, and an
// activation through it, gives up after the lock time-out with a clear failure.
TEST_F(Registry, ALockHeldByAnotherProcessIsWaitedForOnlySoLong) {
    Register("CLSID\\{ABC}\\LocalServer32", "\"/nonexistent/server\"");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string lock = sandbox.Path("reg") + "/.lock";
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::setenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS", "300", 1);
    const auto start = std::chrono::steady_clock::now();
    ExpectClassRefused(ERROR_LOCK_VIOLATION, "CLSID\\{DEF}", REGDB_E_READREGDB);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(3 * 300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::unsetenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS");
    // Once the holder is gone, the registry answers again.
    LSTATUS status = ERROR_SUCCESS;
    EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "\"/nonexistent/server\"");
    ::close(ready[0]);
    ::close(ready[1]);
}

// ---- The steps every function on a key begins with ----------------------------------------------

// Another process that holds the registry's lock (flock mode LOCK_SH or LOCK_EX) until the
// object goes.
class LockHolder {
public:
    LockHolder(const std::string& lockFile, int mode) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(lockFile.c_str(), O_RDWR);
            const char answer = fd >= 0 && ::flock(fd, mode) == 0 ? 'y' : 'n';
            if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        char answer = 0;
        held_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Each function on an open key, with what it changes and the right its handle needs.
struct KeyFunction {
    const char* name;
    bool changes;
    REGSAM right;
    std::function<LSTATUS(HKEY)> call;
};

const KeyFunction kKeyFunctions[] = {
    {"RegCreateKeyExA", true, 0,
     [](HKEY key) {
         HKEY created = nullptr;
         const LSTATUS s =
             RegCreateKeyExA(key, "New", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &created, nullptr);
         if (s == ERROR_SUCCESS) RegCloseKey(created);
         return s;
     }},
    {"RegOpenKeyExA", false, 0,
     [](HKEY key) {
         HKEY opened = nullptr;
         const LSTATUS s = RegOpenKeyExA(key, "Leaf", 0, KEY_READ, &opened);
         if (s == ERROR_SUCCESS) RegCloseKey(opened);
         return s;
     }},
    {"RegSetValueExA", true, KEY_SET_VALUE,
     [](HKEY key) { return RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2); }},
    {"RegQueryValueExA", false, KEY_QUERY_VALUE,
     [](HKEY key) {
         char text[16];
         DWORD size = sizeof text;
         return RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
     }},
    {"RegEnumKeyExA", false, KEY_ENUMERATE_SUB_KEYS,
     [](HKEY key) {
         char name[64];
         DWORD size = sizeof name;
         return RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
     }},
    {"RegDeleteKeyA", true, 0, [](HKEY key) { return RegDeleteKeyA(key, "Leaf"); }},
    {"RegDeleteValueA", true, KEY_SET_VALUE, [](HKEY key) { return RegDeleteValueA(key, "v"); }},
};

// The key "Tree" with the value "v" and the subkey "Leaf"; a handle to it with that access.
HKEY FreshTree(REGSAM access) {
    RegDeleteKeyA(HKEY_CLASSES_ROOT, "Tree\\Leaf");
    RegDeleteKeyA(HKEY_CLASSES_ROOT, "Tree\\New");
    RegDeleteKeyA(HKEY_CLASSES_ROOT, "Tree");
    RegCloseKey(Create("Tree\\Leaf"));
    HKEY key = Create("Tree");
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), ERROR_SUCCESS);
    RegCloseKey(key);
    key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Tree", 0, access, &key), ERROR_SUCCESS);
    return key;
}

// Every function on a key checks the same things in the same order, each with its own
// answer: the registry's root may be used, the lock (shared to read, exclusive to change)
// is had within its time-out, the handle is one of a key that still exists, and the handle
// has the right the function needs.
TEST_F(Registry, EveryFunctionOnAKeyChecksRootLockHandleAndRightInThatOrder) {
    const std::string root = sandbox.Path("reg");
    ::setenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS", "100", 1);
    for (const KeyFunction& f : kKeyFunctions) {
        SCOPED_TRACE(f.name);
        // A handle without rights: only a function that needs none goes through.
        HKEY key = FreshTree(0);
        EXPECT_EQ(f.call(key), f.right != 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
        RegCloseKey(key);
        key = FreshTree(KEY_ALL_ACCESS);
        EXPECT_EQ(f.call(key), ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(f.call(nullptr), ERROR_INVALID_HANDLE);
        // The key's folder is gone under its handle.
        key = FreshTree(KEY_ALL_ACCESS);
        std::filesystem::remove_all(root + "/HKEY_CLASSES_ROOT/Tree");
        EXPECT_EQ(f.call(key), ERROR_KEY_DELETED);
        RegCloseKey(key);

        // The lock comes before the handle and its rights.
        key = FreshTree(0);
        {
            const LockHolder exclusive(root + "/.lock", LOCK_EX);
            ASSERT_TRUE(exclusive.held());
            EXPECT_EQ(f.call(key), ERROR_LOCK_VIOLATION);
            EXPECT_EQ(f.call(nullptr), ERROR_LOCK_VIOLATION);
        }
        {
            const LockHolder shared(root + "/.lock", LOCK_SH);
            ASSERT_TRUE(shared.held());
            const LSTATUS reader = f.right != 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
            EXPECT_EQ(f.call(key), f.changes ? ERROR_LOCK_VIOLATION : reader);
        }
        // The root comes before everything.
        ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
        {
            const LockHolder exclusive(root + "/.lock", LOCK_EX);
            ASSERT_TRUE(exclusive.held());
            EXPECT_EQ(f.call(key), ERROR_ACCESS_DENIED);
            EXPECT_EQ(f.call(nullptr), ERROR_ACCESS_DENIED);
        }
        ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
        RegCloseKey(key);
    }
    ::unsetenv("ZWIN_REGISTRY_LOCK_TIMEOUT_MS");
}

}  // namespace

// ---- The machine's tree below the user's own -------------------------------------------------

// A machine's tree in the sandbox (ZWIN_MACHINE_REGISTRY_ROOT), below the user's own tree
// "reg".  The superuser writes it as registration from an administrator's shell does: with
// the machine's tree as its own.
class MachineRegistry : public Registry {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the machine's tree is the superuser's";
        ASSERT_EQ(::chmod(sandbox.root().c_str(), 0755), 0);  // other users reach the machine's tree
        ::setenv("ZWIN_MACHINE_REGISTRY_ROOT", machine.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZWIN_MACHINE_REGISTRY_ROOT"); }

    // Runs `step` with the machine's tree as the own one, under a umask that would keep it
    // from other users if the tree did not set its modes itself.
    void AsMachine(const std::function<void()>& step) {
        ::setenv("ZWIN_REGISTRY_ROOT", machine.c_str(), 1);
        const mode_t umask = ::umask(077);
        step();
        ::umask(umask);
        ::setenv("ZWIN_REGISTRY_ROOT", sandbox.Path("reg").c_str(), 1);
    }

    const std::string machine = sandbox.Path("machine");
};

std::vector<std::string> Subkeys(const char* path) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char name[260];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, size);
    }
    RegCloseKey(key);
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A user who registered the class too sees their own server; keys only the machine has show
// through, each subkey once; the machine's keys are not the user's to change; once the user's
// own entry goes, the machine's is seen again.
TEST_F(MachineRegistry, TheUsersEntriesWinAndTheMachinesShowThrough) {
    AsMachine([&] {
        Register("CLSID\\{ABC}\\LocalServer32", "\"/usr/lib/zantrel/IFZantrel\"");
        HKEY key = Create("CLSID\\{ABC}\\LocalServer32");
        const char path[] = "/usr/lib/zantrel/IFZantrel";
        EXPECT_EQ(RegSetValueExA(key, "ServerExecutable", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        Register("CLSID\\{MACHINE}", "machine only");
        HKEY own = nullptr;
        EXPECT_EQ(
            RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Root", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(own);
    });
    // The superuser's HKEY_CURRENT_USER is not every user's.
    HKEY theirs = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Root", 0, KEY_READ, &theirs), ERROR_FILE_NOT_FOUND);
    // Everyone may read the machine's tree, nobody else write it; its lock is the superuser's.
    const std::string key = machine + "/HKEY_CLASSES_ROOT/CLSID/{ABC}/LocalServer32";
    for (const std::string& folder : {machine, machine + "/HKEY_CLASSES_ROOT", key}) EXPECT_EQ(ModeOf(folder), 0755u);
    EXPECT_EQ(ModeOf(key + "/@"), 0644u);
    EXPECT_EQ(ModeOf(machine + "/.changes"), 0644u);
    EXPECT_EQ(ModeOf(machine + "/.lock"), 0600u);

    Register("CLSID\\{ABC}\\LocalServer32", "\"/home/ana/zantrel/IFZantrel\"");
    Register("CLSID\\{USER}", "user only");
    LSTATUS status = ERROR_SUCCESS;
    EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "\"/home/ana/zantrel/IFZantrel\"");
    EXPECT_EQ(QueryDefault("CLSID\\{MACHINE}", &status), "machine only");
    EXPECT_EQ(QueryDefault("CLSID\\{USER}", &status), "user only");
    EXPECT_EQ(Subkeys("CLSID"), (std::vector<std::string>{"{ABC}", "{MACHINE}", "{USER}"}));
    // A key's values come from one tree: the user's key has no ServerExecutable.
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\LocalServer32", 0, KEY_READ, &opened), ERROR_SUCCESS);
    char text[256];
    DWORD size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(opened, "ServerExecutable", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(opened);

    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{MACHINE}"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{MACHINE}", 0, KEY_ALL_ACCESS, &opened), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(opened, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(opened, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(opened);
    EXPECT_EQ(QueryDefault("CLSID\\{MACHINE}", &status), "machine only");

    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\LocalServer32"), ERROR_SUCCESS);
    EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "\"/usr/lib/zantrel/IFZantrel\"");
    // The superuser's deletion removes the machine's entry for everyone.
    AsMachine([&] { EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\LocalServer32"), ERROR_SUCCESS); });
    EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "");
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
}

// A user without a registry of their own (no home folder to make one in) reads the machine's
// entries, cannot change them and cannot take the machine's lock.
TEST_F(MachineRegistry, AUserWithoutARegistryOfTheirOwnReadsTheMachines) {
    AsMachine([&] { Register("CLSID\\{ABC}\\LocalServer32", "\"/usr/lib/zantrel/IFZantrel\""); });
    ASSERT_TRUE(test_support::AsOtherUser([&] {
        ::setenv("ZWIN_REGISTRY_ROOT", "/nonexistent/zwin/registry", 1);
        LSTATUS status = ERROR_SUCCESS;
        const bool reads = QueryDefault("CLSID\\{ABC}\\LocalServer32", &status) == "\"/usr/lib/zantrel/IFZantrel\"";
        // Refused as such: a deletion that answered "not found" would pass for done.
        const bool refused = CreateStatus("CLSID\\{ABC}\\LocalServer32") == ERROR_ACCESS_DENIED &&
                             RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{ABC}\\LocalServer32") == ERROR_ACCESS_DENIED;
        const bool locks = ::open((machine + "/.lock").c_str(), O_RDONLY) >= 0;
        return reads && refused && !locks;
    }));
}

// A machine's tree that someone but the superuser could change is refused, the whole view with
// it: reading, registering and activating all fail with ERROR_ACCESS_DENIED until it is mended.
TEST_F(MachineRegistry, AMachineTreeOthersCouldChangeIsRefused) {
    AsMachine([&] { Register("CLSID\\{ABC}\\LocalServer32", "\"/usr/lib/zantrel/IFZantrel\""); });
    Register("CLSID\\{USER}", "user only");
    const std::string clsid = machine + "/HKEY_CLASSES_ROOT/CLSID";
    const struct {
        const char* name;
        std::string folder;
        mode_t mode;
        uid_t owner;
        const char* read;  // the key read while the tree is broken
    } cases[] = {
        {"root writable by others", machine, 0757, 0, "CLSID\\{USER}"},
        {"root writable by the group", machine, 0775, 0, "CLSID\\{USER}"},
        {"root of another user", machine, 0755, test_support::kOtherUser, "CLSID\\{USER}"},
        {"key writable by others", clsid + "/{ABC}", 0777, 0, "CLSID\\{ABC}\\LocalServer32"},
        {"key of another user", clsid + "/{ABC}", 0755, test_support::kOtherUser, "CLSID\\{ABC}\\LocalServer32"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(c.folder.c_str(), c.owner, 0), 0);
        LSTATUS status = ERROR_SUCCESS;
        EXPECT_EQ(QueryDefault(c.read, &status), "");
        EXPECT_EQ(status, ERROR_ACCESS_DENIED);
        if (c.folder == machine) {
            ExpectClassRefused(ERROR_ACCESS_DENIED, "CLSID\\{DEF}", E_ACCESSDENIED);
        } else {
            EXPECT_EQ(CreateStatus("CLSID\\{ABC}\\LocalServer32"), ERROR_ACCESS_DENIED);
        }
        ASSERT_EQ(::chown(c.folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
        EXPECT_EQ(QueryDefault("CLSID\\{ABC}\\LocalServer32", &status), "\"/usr/lib/zantrel/IFZantrel\"");
    }
    // A link in the machine's place, even to a sound tree, is not followed.
    const std::string moved = sandbox.Path("moved");
    ASSERT_EQ(::rename(machine.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), machine.c_str()), 0);
    LSTATUS status = ERROR_SUCCESS;
    EXPECT_EQ(QueryDefault("CLSID\\{USER}", &status), "");
    EXPECT_EQ(status, ERROR_ACCESS_DENIED);
    // Nor is a tree below a folder others may swap.
    ASSERT_EQ(::unlink(machine.c_str()), 0);
    ASSERT_EQ(::mkdir(sandbox.Path("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sandbox.Path("open").c_str(), 0777), 0);
    ASSERT_EQ(::rename(moved.c_str(), sandbox.Path("open/machine").c_str()), 0);
    ::setenv("ZWIN_MACHINE_REGISTRY_ROOT", sandbox.Path("open/machine").c_str(), 1);
    EXPECT_EQ(QueryDefault("CLSID\\{USER}", &status), "");
    EXPECT_EQ(status, ERROR_ACCESS_DENIED);
}

// The superuser's own registry is the machine's, unless its environment names a data folder
// of its own (as a test, or a shell with another user's HOME, does).
TEST_F(MachineRegistry, TheSuperusersOwnRegistryIsTheMachinesUnlessItNamesAnother) {
    const std::string before = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::unsetenv("ZWIN_REGISTRY_ROOT");
    ::unsetenv("XDG_DATA_HOME");
    const passwd* pw = ::getpwuid(0);
    ASSERT_NE(pw, nullptr);
    const std::string home = sandbox.Path("home");
    const struct {
        const char* home;  // null: unset
        const char* data;  // XDG_DATA_HOME, null: unset
        std::string root;
    } cases[] = {{pw->pw_dir, nullptr, machine},
                 {nullptr, nullptr, machine},
                 {home.c_str(), nullptr, home + "/.local/share/zwin/registry"},
                 {pw->pw_dir, home.c_str(), home + "/zwin/registry"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home != nullptr ? c.home : "(no HOME)") + " " + (c.data != nullptr ? c.data : ""));
        c.home != nullptr ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        c.data != nullptr ? ::setenv("XDG_DATA_HOME", c.data, 1) : ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(zwin::RegistryRootFolder(), c.root);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    Register("CLSID\\{HOME}", "in the home folder");
    ::setenv("HOME", pw->pw_dir, 1);
    Register("CLSID\\{MACHINE}", "for the machine");
    EXPECT_TRUE(std::filesystem::exists(home + "/.local/share/zwin/registry/HKEY_CLASSES_ROOT/CLSID/{HOME}"));
    EXPECT_TRUE(std::filesystem::exists(machine + "/HKEY_CLASSES_ROOT/CLSID/{MACHINE}"));
    ::setenv("HOME", before.c_str(), 1);
    ::setenv("ZWIN_REGISTRY_ROOT", sandbox.Path("reg").c_str(), 1);
}
