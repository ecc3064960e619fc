// libFuzzer entry point for the reader of one kind of calibration text file.
#include "readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader_fuzz::ConstantsFile(data, size);
    return 0;
}
