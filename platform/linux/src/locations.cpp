#include "zwin/locations.h"

#include <sys/un.h>

#include "com/rpc.h"
#include "registry/store.h"

namespace zwin {

std::string RegistryRootFolder() { return registry::Root(); }

std::string ComEndpointFolder() { return com::rpc::EndpointDirectory(); }

std::string ComSocketPathFor(const std::string& folder, int pid) {
    return com::rpc::SocketPath(folder, static_cast<pid_t>(pid));
}

size_t ComSocketPathRoom() { return sizeof(sockaddr_un{}.sun_path) - 1; }

}  // namespace zwin
