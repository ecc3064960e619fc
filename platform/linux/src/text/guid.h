// The registry form of a GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": class entries,
// type library and interface keys, endpoint names.
#pragma once

#include <string>

#include "zwin/types.h"

namespace zwin::text {

// Upper case, with braces.
std::string GuidToString(REFGUID guid);
// Accepts the registry form, braces required, either case.
bool ParseGuid(const std::string& text, GUID* guid);

}  // namespace zwin::text
