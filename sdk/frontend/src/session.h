// ZantrelInit's sequence after its first gate, and how it ended: the result and how the
// export's exit record reads (its severity and text depend on the path taken, see init.cpp).
#pragma once

#include <cstddef>

#include "export_frame.h"

namespace zantrel::ops {

struct InitOutcome {
    int code;
    ExitRecord record;
};

// Enters the apartment and runs every step; the caller holds the state alone.
InitOutcome InitSession(int width, int height, const char* path, int* count);

// The camera SDK controllers the library keeps: the current one and those of earlier
// initialisations that are still needed (at most two in all).
std::size_t RetainedControllers();

}  // namespace zantrel::ops
