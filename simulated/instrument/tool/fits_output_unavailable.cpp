/*
 * Stands in for the FITS writer in builds without it: reports no support and fails every write.
 */
#include "fits_output.h"

namespace tool {

bool FitsAvailable() { return false; }

bool WriteFitsFrame(const std::string&, const std::vector<int32_t>&, const FrameFacts&, std::string* error) {
    *error =
        "this build of the tool writes no FITS files (it was built without cfitsio); use --format "
        "raw";
    return false;
}

}  // namespace tool
