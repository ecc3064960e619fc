// Where the registry's directory tree lives (see store.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace zwin::registry {

// $ZWIN_REGISTRY_ROOT, else the per-user default; empty when no home folder is known.
std::string Root();

// A count of the changes made to the tree below root by any process of this layer, read
// from a small file in the root that every process maps: after the first call for a root
// it costs no system call.  False when the file cannot be used (no root yet, or not a
// plain file of this user); a cache over registry contents then must not be trusted.
bool ChangeStamp(const std::string& root, uint32_t* stamp);

}  // namespace zwin::registry
