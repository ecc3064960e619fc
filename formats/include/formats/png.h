// Quick-look PNG of a frame, with the extraction windows of the traced echelle orders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace formats {

// One traced order: its centre row at a column is t0 + t1 u + t2 u^2, u = (column - c) / c
// with c = width / 2.  order: its physical order number, written beside it (0: none).
struct Trace {
    double t0 = 0.0;
    double t1 = 0.0;
    double t2 = 0.0;
    int order = 0;
};

// What the quick look marks besides the frame.
struct QuickLookMarks {
    double window_half_width = 8.0;  // rows on each side of a trace that the extraction uses
    double saturation = 0.0;         // pixels at or above are not used by the engine: marked (0: none)
};

// The canvas: the frame pixel for pixel, with a margin on its left for the order numbers and
// a panel on its right for the intensity scale.
inline constexpr int kQuickLookLeft = 40;
inline constexpr int kQuickLookRight = 96;
inline constexpr int kQuickLookMinimumHeight = 200;

// An 8-bit RGB PNG of the frame, grey scale stretched between two percentiles of the pixels
// (square-root scale, so that faint orders show).  Each trace's extraction window is drawn
// as two lines in its order's colour on the rows just outside the window, so the window's
// own rows (the data the trace is judged against) stay as the frame has them; the order
// numbers stand in the left margin at each trace's row, the scale bar with its counts in the
// right panel, and saturated pixels are magenta (also in the scale's key).
bool FrameToPng(const int32_t* pixels, int width, int height, const std::vector<Trace>& traces,
                std::vector<unsigned char>* file, std::string* error, const QuickLookMarks& marks = {});

}  // namespace formats
