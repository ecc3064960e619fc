// Where the Linux layer keeps its per-user state, for programs that diagnose an
// installation: the registry's folder and the COM endpoint folder.  Both follow the same
// settings the layer itself reads (see registry/store.cpp and com/rpc.h); nothing is created.
#pragma once

#include <string>

namespace zwin {

// $ZWIN_REGISTRY_ROOT, else $XDG_DATA_HOME/zwin/registry, else ~/.local/share/zwin/registry;
// empty when no home folder is known.
std::string RegistryRootFolder();

// $ZWIN_COM_ENDPOINT_DIR, else $XDG_RUNTIME_DIR/zwin-com, else /tmp/zwin-com-<uid>.
std::string ComEndpointFolder();

}  // namespace zwin
