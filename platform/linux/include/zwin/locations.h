// Where the Linux layer keeps its per-user state, for programs that diagnose an
// installation: the registry's folder and the COM endpoint folder.  Both follow the same
// settings the layer itself reads (see registry/store.cpp and com/rpc.h); nothing is created.
#pragma once

#include <string>

namespace zwin {

// The user's own registry: $ZWIN_REGISTRY_ROOT, else $XDG_DATA_HOME/zwin/registry, else
// for the superuser with its own HOME (or none) the machine's, else
// ~/.local/share/zwin/registry; empty when no home folder is known.
std::string RegistryRootFolder();

// The machine's registry, which every user's view reads below their own:
// $ZWIN_MACHINE_REGISTRY_ROOT, else /var/lib/zwin/registry.
std::string MachineRegistryRootFolder();

// $ZWIN_COM_ENDPOINT_DIR, else $XDG_RUNTIME_DIR/zwin-com, else /tmp/zwin-com-<uid>.
std::string ComEndpointFolder();

}  // namespace zwin
