/*
 * Makes a uniquely named folder for a test and deletes it with its contents when the owning object
 * is destroyed. The base is the given parent, else a non-empty TMPDIR, else /tmp. The constructor
 * throws when no folder can be made; the destructor drops the result of RemoveTree, which reports
 * failure only to direct callers.
 */
#include "test_support/temp_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix, const std::string& parent) {
    std::string base = parent;
    if (base.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string pattern = base + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name over the six X characters, so it needs a writable copy that
    // ends in a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + pattern);
    path_ = name.data();
}

TempFolder::~TempFolder() { RemoveTree(path_); }

bool RemoveTree(const std::string& path) {
    // A path that does not exist sets no error, so it counts as removed.
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) return true;
    // A test may have taken rights away from folders (as an unprivileged owner that stops
    // the removal); give them back, never through a link, and try once more.
    const auto owner = fs::perms::owner_all;
    fs::permissions(path, owner, fs::perm_options::add | fs::perm_options::nofollow, error);
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), owner, fs::perm_options::add | fs::perm_options::nofollow, error);
        }
    }
    error.clear();
    fs::remove_all(path, error);
    return !error;
}

}  // namespace test_support
