// Helpers shared by the COM, OLE Automation and registry parts of the platform layer.
#pragma once

#include <string>

#include "zwin/com.h"

namespace zwin::com {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case: the registry form of a GUID.
std::string GuidToString(REFGUID guid);
// Accepts the registry form, braces required, either case.
bool ParseGuid(const std::string& text, GUID* guid);

// UTF-16 <-> UTF-8 for names and paths (invalid sequences become U+FFFD).
std::string Narrow(const OLECHAR* text);
std::u16string Widen(const std::string& text);

}  // namespace zwin::com
