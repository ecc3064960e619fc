// Where the registry's directory tree lives (see store.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace zwin::registry {

// The root of this process's own tree, the one it writes: $ZWIN_REGISTRY_ROOT, else
// $XDG_DATA_HOME/zwin/registry, else for the superuser with its own HOME (or none) the
// machine's tree, else ~/.local/share/zwin/registry; empty when no home folder is known.
std::string Root();

// The root of the machine's tree, which every user's view reads below their own:
// $ZWIN_MACHINE_REGISTRY_ROOT (an absolute path), else /var/lib/zwin/registry.
std::string MachineRoot();

// A count of the changes made to the trees of the view whose own tree is root (that tree and
// the machine's) by any process of this layer, read from a small file in each root that
// every process maps: once both are mapped it costs no system call.  False when a file
// cannot be used (not a plain file of the tree's owner); a cache over registry contents then
// must not be trusted.
bool ChangeStamp(const std::string& root, uint32_t* stamp);

}  // namespace zwin::registry
