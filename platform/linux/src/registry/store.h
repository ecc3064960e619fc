// Where the registry's directory tree lives (see registry.cpp).
#pragma once

#include <string>

namespace zwin::registry {

// $ZWIN_REGISTRY_ROOT, else the per-user default; empty when no home folder is known.
std::string Root();

}  // namespace zwin::registry
