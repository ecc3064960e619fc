/*
 * Runs the Windows registry calls against a registry kept in files: what is written through the
 * API is read back through it and also looked up as text on disk. Each test has its own sandbox,
 * where a key is a folder under reg and its values are lines of a file named @. Create makes the
 * keys, and the tests reopen them by path to check access rights, sizes, order and deletion. The
 * last test lets forked processes write to one key and reads the result in the parent.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "com_test_support.h"

namespace {

class Registry : public ::testing::Test {
protected:
    comtest::Sandbox sandbox;
};

// The caller owns the returned handle and closes it. A failure is recorded with EXPECT, as ASSERT
// cannot be used in a function that returns a value, and the handle may then be null.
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
    // A null subkey addresses the default value of the key itself. The size is passed as 0, yet 25
    // bytes are reported below, so the length comes from the string.
    ASSERT_EQ(RegSetValueA(key, nullptr, REG_SZ, "\"/opt/zantrel/IFZantrel\"", 0), ERROR_SUCCESS);
    const DWORD flags = 0x1234;
    ASSERT_EQ(RegSetValueExA(key, "Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4), ERROR_SUCCESS);
    // Creating the same path again while the first handle is open only opens it, which the
    // disposition tells apart.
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
    // The size is both input and output, so it is set anew before the call. The quoted path has 24
    // characters, and the NUL makes 25.
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 25u);
    EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A key opened for reading may not be written.
    EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), ERROR_ACCESS_DENIED);
    RegCloseKey(key);

    std::ifstream file(sandbox.Path("reg/HKEY_CLASSES_ROOT/CLSID/{ABC}/LocalServer32/@"));
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("\"ServerExecutable\" = sz:\"/opt/zantrel/IFZantrel\""), std::string::npos) << text.str();
    // On disk, quotes inside a string are escaped with a backslash, while the outer pair delimits
    // the value.
    EXPECT_NE(text.str().find("@ = sz:\"\\\"/opt/zantrel/IFZantrel\\\"\""), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"Flags\" = dword:00001234"), std::string::npos) << text.str();
}

TEST_F(Registry, EnumerationAndDeletion) {
    // A leading dot and a slash are awkward in file names, so these keys check that names survive
    // storage. Creating gamma\deep also creates gamma.
    for (const char* name : {"Root\\beta", "Root\\Alpha", "Root\\gamma\\deep", "Root\\.txt", "Root\\a/b"}) RegCloseKey(Create(name));
    HKEY root;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Root", 0, KEY_READ, &root), ERROR_SUCCESS);
    std::string names;
    for (DWORD i = 0;; ++i) {
        char name[260];
        // Reset for each key, because the call replaces the buffer size with the name's length,
        // here without the NUL.
        DWORD size = sizeof name;
        const LSTATUS s = RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        EXPECT_EQ(size, std::strlen(name));
        names += std::string(name) + ",";
    }
    // Order ignores case: a/b precedes Alpha because the slash sorts before l, whereas plain byte
    // order would put Alpha first. Only direct subkeys appear, so deep is absent.
    EXPECT_EQ(names, ".txt,a/b,Alpha,beta,gamma,");
    char small[3];
    DWORD size = sizeof small;
    // Index 2 is Alpha, which needs six bytes with its NUL.
    EXPECT_EQ(RegEnumKeyExA(root, 2, small, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_ACCESS_DENIED);  // it has a subkey
    EXPECT_EQ(RegDeleteKeyA(root, "gamma\\deep"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, "gamma"), ERROR_FILE_NOT_FOUND);
    HKEY beta;
    ASSERT_EQ(RegOpenKeyExA(root, "BETA", 0, KEY_ALL_ACCESS, &beta), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Root\\beta"), ERROR_SUCCESS);
    // The handle outlives its key: writing through it fails instead of bringing the key back, and
    // it still has to be closed.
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
        // The child opens its own handle and leaves through _exit, so it runs neither the
        // fixture's destructors, which would include the sandbox's, nor the remaining tests. Exit
        // code 1 means that the open failed, 2 that a write did.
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
    // All children must have ended before the values are counted, or a late write would look like
    // a lost one.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int v = 0; v < kValues; ++v) {
            // Each of the 100 values, p0v0 to p3v24, holds its own name, so a lost value and a
            // mixed-up one both show.
            const std::string name = "p" + std::to_string(p) + "v" + std::to_string(v);
            EXPECT_EQ(comtest::DefaultValue("Shared", name.c_str()), name);
        }
    }
}

}  // namespace
