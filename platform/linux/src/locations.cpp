/*
 * Forwards each folder question to the registry or RPC code, so no path is built here.
 */
#include "zwin/locations.h"

#include "com/rpc.h"
#include "registry/store.h"

namespace zwin {

std::string RegistryRootFolder() { return registry::Root(); }
std::string MachineRegistryRootFolder() { return registry::MachineRoot(); }

std::string ComEndpointFolder() { return com::rpc::EndpointDirectory(); }

}  // namespace zwin
