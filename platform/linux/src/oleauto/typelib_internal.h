// What the type-library files share beyond typelib.h: registration (typelib_registration.cpp)
// and the ITypeLib objects (typelib_objects.cpp) call on each other.
#pragma once

#include <memory>
#include <string>

#include "oleauto/typelib.h"

namespace zwin::oleauto {

// Registers a library under HKCR\TypeLib, and its automation interfaces under
// HKCR\Interface for the type-library marshaler.  TYPE_E_REGISTRYACCESS when a value cannot
// be written.
HRESULT Register(const Library& lib, const std::string& fullPath, const std::string& helpDir);

// An ITypeLib over a library (which it keeps alive); one reference, null without memory.
ITypeLib* NewTypeLib(std::shared_ptr<const Library> library);

// The library behind an ITypeLib of this layer, or null for any other.
const Library* OwnLibrary(ITypeLib* ptlib);

}  // namespace zwin::oleauto
