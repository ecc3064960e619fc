// indi_zantrel: started by indiserver; libindi's driver library holds main() and the event
// loop, and hands the clients' requests to the device object made here.
#include <malloc.h>

#include <memory>

#include "zantrel_driver.h"

namespace {

// Every exposure passes several frame-sized buffers (libindi's in-memory FITS file and the
// upload thread's copies, the camera's and the SDK's own) through malloc.  By default glibc
// raises its mmap threshold to the size of the largest mapped block freed, after which these
// buffers come from the heaps of the event loop and of each new upload thread; those
// fragment, and the resident size ratchets up by megabytes over a few hundred exposures
// although nothing leaks.  A fixed threshold well below a frame keeps every such buffer a
// mapping of its own, given back to the system when freed.  The price is a fresh mapping,
// faulted in page by page, for each; the driver's own frame and spectrum buffers are
// therefore kept from one exposure to the next.
constexpr int kMmapThresholdBytes = 256 * 1024;
const bool g_large_blocks_mapped = mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes) == 1;

const std::unique_ptr<zindi::ZantrelDriver> g_driver(new zindi::ZantrelDriver());

}  // namespace
