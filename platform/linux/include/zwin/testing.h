// Test support of the Linux platform layer: lets a test see what the layer showed the user.
// Not part of the Win32 surface; production code never includes it.
#pragma once

#include "zwin/types.h"

namespace zwin::testing {

// Called for every MessageBoxA, after its line went to standard error, with the caption
// and text as the box would show them.  Null removes the observer.  The observer may run
// on any thread that shows a box.
using MessageBoxObserver = void (*)(void* context, const char* caption, const char* text, UINT type);
void SetMessageBoxObserver(MessageBoxObserver observer, void* context);

}  // namespace zwin::testing
