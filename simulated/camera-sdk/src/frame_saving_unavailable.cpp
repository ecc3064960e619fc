/*
 * Counterpart that cannot save frames: both functions simply answer false.
 */
#include "frame_saving.h"

namespace vksim_saving {

bool Available() { return false; }

bool SaveFrame(const SavedFrame&, const int*, int, int) { return false; }

}  // namespace vksim_saving
