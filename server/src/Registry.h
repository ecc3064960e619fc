// Registry and path routines of self-registration.  Failures that the main routine must
// report are thrown as texts (FatalText).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/win32.h"

namespace zantrel_server {

// A failure reported by throwing a plain text; the main routine catches it once.
struct FatalText : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The full path of the running executable; the buffer starts at 512 bytes and doubles
// until the path fits.  Throws FatalText("error retrieving module name").
std::string ModulePath();

// The folder part of a path: up to, not including, its last separator, or the whole path
// when it has none.
std::string DirectoryOf(const std::string& path);

// Stores one value under HKEY_CLASSES_ROOT\key; an empty name or "@" means the default
// value, which takes only strings.  Returns the status of the set call.  Throws
// FatalText when the key cannot be created or a non-string goes to the default value.
LONG SetRegistryValue(const std::string& key, const std::string& name, DWORD type, const BYTE* data, DWORD size);
// A REG_SZ value, stored with its terminating NUL.
LONG SetRegistryString(const std::string& key, const std::string& name, const std::string& text);

// The size of the key text buffer of DeleteKeyTree, and of its subkey name buffer.
inline constexpr std::size_t kKeyTextSize = 520;
inline constexpr std::size_t kSubkeyNameSize = 260;

// Deletes a key below root with all its subkeys, bottom-up.  keyText is a buffer of
// kKeyTextSize characters holding the key's path; it is used as work space and holds the
// same text again on return.  A key that is not there counts as deleted ("Key not
// found.").  Returns true for success.
bool DeleteKeyTree(HKEY root, char* keyText);

}  // namespace zantrel_server
