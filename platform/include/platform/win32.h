// The system's view of the operating system: the Win32, COM and OLE Automation names it
// calls.  On Windows these are the system headers; on Linux the platform layer's own
// declarations of the same names and signatures.  This is the one place that chooses.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#else
#include "zwin/types.h"      // integer types, GUID, HRESULT and its codes
#include "zwin/kernel.h"     // kernel32/user32 slice: modules, files, sync, text
#include "zwin/bstr.h"       // BSTR allocation
#include "zwin/apartment.h"  // CoInitializeEx / CoUninitialize
#include "zwin/com.h"        // IUnknown and friends, activation, class objects
#include "zwin/oleauto.h"    // SAFEARRAY, type libraries, record info
#include "zwin/registry.h"   // HKEY_CLASSES_ROOT
#endif
